#include "acquire/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace korvane {

namespace {

Error openssl_error(const char* what) {
  char text[256] = "unknown error";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, text, sizeof text);
  }
  ERR_clear_error();
  return Error(std::string("SHA-256 ") + what + " failed", {text});
}

}  // namespace

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  bool failed = false;
};

Sha256::Sha256(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::start() {
  auto impl = std::make_unique<Impl>();
  if (impl->ctx == nullptr || EVP_DigestInit_ex(impl->ctx.get(), EVP_sha256(), nullptr) != 1) {
    return openssl_error("setup");
  }
  return Sha256(std::move(impl));
}

void Sha256::update(std::string_view bytes) {
  // A failed update is kept for finish(): the caller feeds a stream and asks once at its end.
  if (!impl_->failed && EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) != 1) {
    impl_->failed = true;
  }
}

Result<std::string> Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (impl_->failed) return openssl_error("update");
  if (EVP_DigestFinal_ex(impl_->ctx.get(), digest, &length) != 1) return openssl_error("end");
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace korvane
