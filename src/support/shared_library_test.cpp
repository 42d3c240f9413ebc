#include "support/shared_library.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace korvane {
namespace {

TEST(SharedLibrary, BindsFunctionsAndNamesWhatIsMissing) {
  // zlib: a library the tests link anyway, so that the one loaded is the one they call.
  auto zlib = SharedLibrary::load("libz.so.1");
  ASSERT_TRUE(zlib.ok()) << zlib.error().message();
  decltype(&::crc32) crc = nullptr;
  ASSERT_TRUE(zlib->bind(crc, "crc32").ok());
  const char text[] = "123456789";
  EXPECT_EQ(crc(0, reinterpret_cast<const Bytef*>(text), 9), 0xCBF43926u);

  decltype(&::crc32) missing = nullptr;
  const Status s = zlib->bind(missing, "no_such_function");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "cannot find no_such_function in libz.so.1");
  EXPECT_EQ(missing, nullptr);

  auto absent = SharedLibrary::load("libkorvane-absent.so.0");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "cannot load libkorvane-absent.so.0");
  ASSERT_EQ(absent.error().causes().size(), 1u);
  EXPECT_NE(absent.error().causes()[0].find("libkorvane-absent.so.0"), std::string::npos);
}

#define ZLIB_CHECKSUMS(X) \
  X(crc, crc32)           \
  X(adler, adler32)
KORVANE_FUNCTION_TABLE(Checksums, ZLIB_CHECKSUMS);
// The same functions sought in a library that has none of them.
KORVANE_FUNCTION_TABLE(MisplacedChecksums, ZLIB_CHECKSUMS);
#undef ZLIB_CHECKSUMS

TEST(SharedLibrary, LoadsATableOfFunctionsOnce) {
  auto table = SharedLibrary::load_table<Checksums>("libz.so.1");
  ASSERT_TRUE(table.ok()) << table.error().message();
  const auto* bytes = reinterpret_cast<const Bytef*>("123456789");
  EXPECT_EQ((*table)->crc(0, bytes, 9), 0xCBF43926u);
  EXPECT_EQ((*table)->adler(1, bytes, 9), 0x091E01DEu);
  auto again = SharedLibrary::load_table<Checksums>("libz.so.1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *table);

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto misplaced = SharedLibrary::load_table<MisplacedChecksums>("libm.so.6");
    ASSERT_FALSE(misplaced.ok());
    EXPECT_EQ(misplaced.error().message(), "cannot find crc32 in libm.so.6");
  }
}

}  // namespace
}  // namespace korvane
