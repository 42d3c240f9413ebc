#include "acquire/zip/ppmd_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "decoder_test_support.h"

namespace korvane {
namespace {

using namespace korvane::testing;

const std::string& text() {
  static const std::string text = dump_like_text(100 * 1024);
  return text;
}

// 7-Zip's PPMd data for text().
const std::string& ppmd_data() {
  static const std::string data = compress_payload("ppmd", text()).data;
  return data;
}

// ppmd_data() with its 2-byte header replaced.
std::string with_parameters(unsigned order, unsigned memory_mib, unsigned restore) {
  std::string data = ppmd_data();
  const unsigned parameters = (order - 1) | (memory_mib - 1) << 4 | restore << 12;
  data[0] = static_cast<char>(parameters & 0xFF);
  data[1] = static_cast<char>(parameters >> 8);
  return data;
}

TEST(PpmdDecoder, RefusesAHeaderPastTheBoundBeforeItAllocates) {
  const struct {
    const char* name;
    std::string data;
    const char* error;
  } cases[] = {
      {"255 MiB model", with_parameters(6, 255, 0),
       "its PPMd model memory (255 MiB) is larger than the 192 MiB this tool allows"},
      {"193 MiB model", with_parameters(6, 193, 0),
       "its PPMd model memory (193 MiB) is larger than the 192 MiB this tool allows"},
      {"order 1", with_parameters(1, 16, 0),
       "damaged PPMd data (model order 1, below the least of 2)"},
      {"restore method 3", with_parameters(6, 16, 3),
       "damaged PPMd data (unknown model restore method 3)"},
      {"shorter than the header", std::string(1, '\x75'), "compressed data ends early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = in_bounded_child(64 << 20, [&] {
      const Decoded d = decode_entry_data(kZipMethodPpmd, 0, text().size(), c.data);
      return (d.at_open ? "at open: " : "") + d.error;
    });
    EXPECT_EQ(got, std::string("at open: ") + c.error);
  }
}

// libarchive decodes up to the stream's end marker. The entry's recorded size is the caller's
// to check; the stream's end must meet the end of the entry's data, since that is the one sign
// of damage PPMd data gives.
TEST(PpmdDecoder, EndsAtItsEndMarkerWhichEndsTheData) {
  const std::string& data = ppmd_data();
  const std::string size = std::to_string(data.size());
  const struct {
    const char* name;
    std::string data;
    uint64_t uncompressed_size;
    std::string error;
  } cases[] = {
      {"as written", data, text().size(), ""},
      {"a larger size recorded", data, text().size() + 1000, ""},
      {"a smaller size recorded", data, text().size() - 1, ""},
      {"bytes after the stream", data + "trailing", text().size(),
       "damaged PPMd data (the stream ends after " + size + " of the entry's " +
           std::to_string(data.size() + 8) + " bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode_entry_data(kZipMethodPpmd, 0, c.uncompressed_size, c.data);
    EXPECT_EQ(d.error, c.error);
    if (d.error.empty()) {
      EXPECT_TRUE(d.text == text());
    }
  }
}

// libarchive is looked for by the names that common distributions give it; when none of them is
// installed, the road that needs it says so and names the way out.
TEST(PpmdDecoder, LooksForLibarchiveByItsCommonNames) {
  EXPECT_EQ(archive_library().sonames, (std::vector<std::string>{"libarchive.so.13"}));
  RuntimeLibrary absent = archive_library();
  absent.sonames = {"libkorvane-absent.so.0"};
  const auto found =
      SharedLibrary::load_first(absent, [](const SharedLibrary&) -> Status { return {}; });
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(),
            "extracting a PPMd entry needs libarchive (libkorvane-absent.so.0), which is not "
            "installed: install it, or give --input the SQL file, extracted by another tool");
}

}  // namespace
}  // namespace korvane
