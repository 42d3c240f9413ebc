#include "acquire/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "support/shared_library.h"

namespace korvane {

namespace {

// OpenSSL's libcrypto, loaded on the first digest (see SharedLibrary): on the download road
// libcurl's TLS has loaded it already, and no other road needs it. The functions used here,
// with the types its headers declare.
#define KORVANE_CRYPTO_FUNCTIONS(X)   \
  X(md_ctx_new, EVP_MD_CTX_new)       \
  X(md_ctx_free, EVP_MD_CTX_free)     \
  X(sha256, EVP_sha256)               \
  X(digest_init, EVP_DigestInit_ex)   \
  X(digest_update, EVP_DigestUpdate)  \
  X(digest_final, EVP_DigestFinal_ex) \
  X(get_error, ERR_get_error)         \
  X(error_string, ERR_error_string_n) \
  X(clear_error, ERR_clear_error)
KORVANE_FUNCTION_TABLE(Crypto, KORVANE_CRYPTO_FUNCTIONS);
#undef KORVANE_CRYPTO_FUNCTIONS

Result<const Crypto*> load_crypto() { return SharedLibrary::load_table<Crypto>(crypto_library()); }

Error openssl_error(const Crypto& crypto, const char* what) {
  char text[256] = "unknown error";
  if (const unsigned long code = crypto.get_error(); code != 0) {
    crypto.error_string(code, text, sizeof text);
  }
  crypto.clear_error();
  return Error(std::string("SHA-256 ") + what + " failed", {text});
}

struct ContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { free(ctx); }
  decltype(&::EVP_MD_CTX_free) free;
};

}  // namespace

const RuntimeLibrary& crypto_library() {
  // Every function used here has kept its name and its signature from OpenSSL 1.1.0 on, so
  // systems that still have only 1.1 serve as well.
  static const RuntimeLibrary library{"libcrypto",
                                      {"libcrypto.so.3", "libcrypto.so.1.1"},
                                      "checking the download's SHA-256",
                                      "give --input"};
  return library;
}

struct Sha256::Impl {
  explicit Impl(const Crypto& api) : crypto(api), ctx(api.md_ctx_new(), {api.md_ctx_free}) {}

  const Crypto& crypto;
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx;
  bool failed = false;
};

Sha256::Sha256(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::start() {
  const auto crypto = load_crypto();
  if (!crypto) return crypto.error();
  auto impl = std::make_unique<Impl>(*crypto.value());
  if (impl->ctx == nullptr ||
      impl->crypto.digest_init(impl->ctx.get(), impl->crypto.sha256(), nullptr) != 1) {
    return openssl_error(impl->crypto, "setup");
  }
  return Sha256(std::move(impl));
}

void Sha256::update(std::string_view bytes) {
  // A failed update is kept for finish(): the caller feeds a stream and asks once at its end.
  if (!impl_->failed &&
      impl_->crypto.digest_update(impl_->ctx.get(), bytes.data(), bytes.size()) != 1) {
    impl_->failed = true;
  }
}

Result<std::string> Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (impl_->failed) return openssl_error(impl_->crypto, "update");
  if (impl_->crypto.digest_final(impl_->ctx.get(), digest, &length) != 1) {
    return openssl_error(impl_->crypto, "end");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace korvane
