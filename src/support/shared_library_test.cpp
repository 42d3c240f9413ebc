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

}  // namespace
}  // namespace korvane
