#include "acquire/zip/zstd_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "decoder_test_support.h"

namespace korvane {
namespace {

using namespace korvane::testing;

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A skippable frame holding `size` bytes that decode to nothing.
std::string skippable_frame(uint32_t size, uint8_t variant = 0) {
  return le32(0x184D2A50 + variant) + le32(size) + std::string(size, 's');
}

// A frame written by hand: the window descriptor `window` (exponent in bits 3-7 plus 10 as a
// power of two, mantissa in bits 0-2 in eighths of it), the content size if it is given, and
// one raw block holding `content`. libzstd decodes a sized frame that it holds whole straight
// into the output, without a window.
enum class Size { kGiven, kUnknown };
std::string frame(uint8_t window, const std::string& content, Size size = Size::kGiven) {
  const uint32_t block_header = static_cast<uint32_t>(content.size()) << 3 | 1;  // raw, last
  const std::string descriptor = size == Size::kGiven ? "\x80" : std::string(1, '\0');
  return le32(0xFD2FB528) + descriptor + std::string(1, static_cast<char>(window)) +
         (size == Size::kGiven ? le32(static_cast<uint32_t>(content.size())) : "") +
         le32(block_header).substr(0, 3) + content;
}

constexpr uint8_t kWindow2GiB = 21 << 3;                 // 2^31
constexpr uint8_t kWindow192MiB = (17 << 3) | 4;         // 2^27 + 4/8 of it
constexpr uint8_t kWindow192MiBAndMore = (17 << 3) | 5;  // 2^27 + 5/8 of it: 208 MiB

// The data is frames in a row, skippable ones among them; at least one frame, but it may be a
// skippable one.
TEST(ZstdDecoder, DecodesFramesInARowAroundSkippableOnes) {
  const std::string first = dump_like_text(100 * 1024);
  const std::string second = "INSERT INTO `weenie` VALUES (2);\n";
  const struct {
    const char* name;
    std::string data;
    std::string text;
    const char* error;
  } cases[] = {
      {"frames and skippable frames",
       skippable_frame(10) + compress_payload("zstd", first).data + skippable_frame(0, 15) +
           frame(kWindow192MiB, second, Size::kUnknown) + skippable_frame(3, 7),
       first + second, ""},
      {"no frame", "", "", "compressed data ends early"},
      {"a skippable frame alone", skippable_frame(10), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode_entry_data(kZipMethodZstd, 0, c.text.size(), c.data);
    EXPECT_EQ(d.error, c.error);
    EXPECT_TRUE(d.text == c.text);
  }
}

// A frame whose window passes the bound fails before anything near the bound is allocated,
// wherever it stands; libzstd refuses it itself when the frame's header comes in two reads.
TEST(ZstdDecoder, RefusesAWindowPastTheBoundBeforeItAllocates) {
  const std::string past =
      "its Zstandard window (2048 MiB) is larger than the 192 MiB this tool allows";
  const std::string real = compress_payload("zstd", "INSERT INTO `weenie` VALUES (1);\n").data;
  // EntryInput reads 128 KiB at a time: this skippable frame puts the next frame's header
  // across the first boundary.
  const std::string across = skippable_frame((128 << 10) - 8 - 3);
  const struct {
    const char* name;
    std::string data;
    std::string error;
  } cases[] = {
      {"first frame", frame(kWindow2GiB, "x"), "at open: " + past},
      {"after a skippable frame", skippable_frame(100) + frame(kWindow2GiB, "x"),
       "at open: " + past},
      {"just past the bound", frame(kWindow192MiBAndMore, "x"),
       "at open: its Zstandard window (208 MiB) is larger than the 192 MiB this tool allows"},
      {"in a later frame", real + frame(kWindow2GiB, "x"), past},
      {"header across two reads", across + frame(kWindow2GiB, "x"),
       "its Zstandard window is larger than the 192 MiB this tool allows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = in_bounded_child(64 << 20, [&] {
      const Decoded d = decode_entry_data(kZipMethodZstd, 0, 100, c.data);
      return (d.at_open ? "at open: " : "") + d.error;
    });
    EXPECT_EQ(got, c.error);
  }
}

}  // namespace
}  // namespace korvane
