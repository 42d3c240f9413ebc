#include "support/shared_library.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "test_support.h"

namespace korvane {
namespace {

using korvane::testing::TempDir;
using korvane::testing::write_file;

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

RuntimeLibrary zlib_named(std::vector<std::string> sonames) {
  return {"zlib", std::move(sonames), "checksumming", "give no checksum"};
}

TEST(SharedLibrary, LoadsATableOfFunctionsOnce) {
  auto table = SharedLibrary::load_table<Checksums>(zlib_named({"libz.so.1"}));
  ASSERT_TRUE(table.ok()) << table.error().message();
  const auto* bytes = reinterpret_cast<const Bytef*>("123456789");
  EXPECT_EQ((*table)->crc(0, bytes, 9), 0xCBF43926u);
  EXPECT_EQ((*table)->adler(1, bytes, 9), 0x091E01DEu);
  auto again = SharedLibrary::load_table<Checksums>(zlib_named({"libz.so.1"}));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *table);

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto misplaced = SharedLibrary::load_table<MisplacedChecksums>(zlib_named({"libm.so.6"}));
    ASSERT_FALSE(misplaced.ok());
    EXPECT_EQ(misplaced.error().message(),
              "checksumming needs zlib (libm.so.6), and the one installed is too old: install a "
              "newer one, or give no checksum");
    EXPECT_EQ(misplaced.error().causes(),
              std::vector<std::string>{"cannot find crc32 in libm.so.6"});
  }
}

// Which names are tried, in which order, and what the user is told when none serves.
TEST(SharedLibrary, TriesEachNameInTurn) {
  struct Case {
    std::vector<std::string> sonames;
    std::vector<std::string> tried;  // the names handed to the bind step, in order
    std::string message;             // empty: the last name tried serves
    size_t causes;
  };
  const Case cases[] = {
      {{"libz.so.1", "libkorvane-absent.so.0"}, {"libz.so.1"}, "", 0},
      {{"libkorvane-absent.so.0", "libz.so.1"}, {"libz.so.1"}, "", 0},
      // A library that loads but lacks a function gives way to the next name.
      {{"libm.so.6", "libz.so.1"}, {"libm.so.6", "libz.so.1"}, "", 0},
      {{"libkorvane-absent.so.0", "libkorvane-absent.so.1"},
       {},
       "checksumming needs zlib (libkorvane-absent.so.0 or libkorvane-absent.so.1), which is not "
       "installed: install it, or give no checksum",
       2},
      {{"libkorvane-absent.so.0", "libm.so.6"},
       {"libm.so.6"},
       "checksumming needs zlib (libkorvane-absent.so.0 or libm.so.6), and the one installed is "
       "too old: install a newer one, or give no checksum",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sonames.front() + ", " + c.sonames.back());
    std::vector<std::string> tried;
    auto found = SharedLibrary::load_first(zlib_named(c.sonames), [&](const SharedLibrary& lib) {
      decltype(&::crc32) crc = nullptr;
      tried.push_back(lib.soname());
      return lib.bind(crc, "crc32");
    });
    EXPECT_EQ(tried, c.tried);
    if (c.message.empty()) {
      ASSERT_TRUE(found.ok()) << found.error().message();
      EXPECT_EQ(found->soname(), c.tried.back());
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().message(), c.message);
      ASSERT_EQ(found.error().causes().size(), c.causes);
      EXPECT_NE(found.error().causes()[0].find(c.sonames[0]), std::string::npos);
    }
  }
}

// A file that is there but is no library for this machine is not reported as missing.
TEST(SharedLibrary, TellsABrokenLibraryFromAMissingOne) {
  TempDir dir;
  write_file(dir.file("libkorvane-broken.so.0"), "not an ELF file");
  auto found = SharedLibrary::load_first(zlib_named({dir.file("libkorvane-broken.so.0")}),
                                         [](const SharedLibrary&) -> Status { return {}; });
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(), "checksumming needs zlib (" +
                                         dir.file("libkorvane-broken.so.0") +
                                         "), which cannot be loaded: install it again, or give no "
                                         "checksum");
}

}  // namespace
}  // namespace korvane
