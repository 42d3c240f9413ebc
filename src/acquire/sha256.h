#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/shared_library.h"

namespace korvane {

// SHA-256 of bytes fed in pieces as they arrive, through OpenSSL's EVP interface. Not
// copyable.
class Sha256 {
 public:
  // Fails with OpenSSL's error when the digest cannot be set up, or when libcrypto is not
  // installed with an error that says so (see crypto_library).
  static Result<Sha256> start();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view bytes);

  // The digest of every byte fed, as 64 lower-case hexadecimal digits. Ends the computation;
  // fails with OpenSSL's error when an update or the end did.
  Result<std::string> finish();

 private:
  struct Impl;
  explicit Sha256(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// OpenSSL's libcrypto, which the first digest loads: the names it is looked for by.
const RuntimeLibrary& crypto_library();

}  // namespace korvane
