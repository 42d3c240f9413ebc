#include "acquire/sha256.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

std::string digest_of(const std::vector<std::string>& pieces) {
  auto sha = Sha256::start();
  EXPECT_TRUE(sha.ok());
  for (const auto& piece : pieces) sha->update(piece);
  auto hex = sha->finish();
  EXPECT_TRUE(hex.ok());
  return hex.ok() ? *hex : "";
}

TEST(Sha256, KnownDigestsWhateverThePieces) {
  // FIPS 180-2 examples; the pieces of one input must not change its digest.
  struct Case {
    std::vector<std::string> pieces;
    const char* hex;
  };
  const std::string million(1000000, 'a');
  const Case cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {{million}, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {{million.substr(0, 8192), million.substr(8192, 8191), million.substr(16383)},
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(digest_of(c.pieces), c.hex);
  }
}

// libcrypto is looked for by the names that common distributions give it; when none of them is
// installed, the road that needs it says so and names the way out.
TEST(Sha256, LooksForLibcryptoByItsCommonNames) {
  EXPECT_EQ(crypto_library().sonames,
            (std::vector<std::string>{"libcrypto.so.3", "libcrypto.so.1.1"}));
  RuntimeLibrary absent = crypto_library();
  absent.sonames = {"libkorvane-absent.so.0"};
  const auto found =
      SharedLibrary::load_first(absent, [](const SharedLibrary&) -> Status { return {}; });
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(),
            "checking the download's SHA-256 needs libcrypto (libkorvane-absent.so.0), which "
            "is not installed: install it, or give --input");
}

}  // namespace
}  // namespace korvane
