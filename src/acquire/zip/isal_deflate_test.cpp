/*
 * Checks the ISA-L inflater against streams from zlib and hand-made damaged ones, and the CRC-32
 * helper against its standard check value. Test text becomes raw Deflate in a Python process;
 * inflate_in_steps then plays the caller's part, offering input, collecting output and advancing
 * by what each call reports. The decoder keeps its place in the stream between calls, so each
 * stream gets a fresh IsalInflater.
 */
#include "acquire/zip/isal_deflate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace korvane {
namespace {

using namespace korvane::testing;

// The span only views `s`, so the string must outlive every use of it.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// SQL-like lines with enough variety that the stream holds literals, short and far matches.
std::string sample_text() {
  std::string text;
  uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245 + 12345;
    text += "INSERT INTO `weenie_properties_float` VALUES (" + std::to_string(x % 90000) + "," +
            std::to_string(64 + x % 7) + ",0." + std::to_string(x % 997) + ");\n";
  }
  return text;
}

// Raw Deflate from zlib, an encoder independent of the decoder under test.
std::string zlib_deflate(const std::string& data) {
  TempDir dir;
  write_file(dir.file("in"), data);
  // Window bits of -15 make zlib write bare Deflate with a 32 KiB window, without the zlib header
  // and checksum.
  const auto r = run_process({"/usr/bin/env", "python3", "-c",
                              "import sys, zlib\n"
                              "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
                              "data = open(sys.argv[1], 'rb').read()\n"
                              "open(sys.argv[2], 'wb').write(c.compress(data) + c.flush())\n",
                              dir.file("in"), dir.file("out")});
  EXPECT_EQ(r.status, 0) << r.err;
  return read_file(dir.file("out"));
}

// Feeds `stream` in pieces of `in_step` bytes with `out_step` bytes of room per call.
Result<std::string> inflate_in_steps(const std::string& stream, size_t in_step, size_t out_step) {
  IsalInflater inflater;
  std::string text;
  std::vector<uint8_t> out(out_step);
  size_t pos = 0;
  for (;;) {
    // Once the input is used up this is 0, and the empty calls still drain output that had no room
    // before.
    const size_t take = std::min(in_step, stream.size() - pos);
    auto p = inflater.inflate(bytes(stream).subspan(pos, take), out);
    if (!p) return std::move(p).error();
    pos += p->consumed;
    text.append(reinterpret_cast<const char*>(out.data()), p->produced);
    if (p->finished) return text;
    // Output without input taken is still progress; only a call that does neither, with no input
    // left, means the stream is incomplete.
    if (p->consumed == 0 && p->produced == 0 && pos == stream.size()) return Error("cut short");
  }
}

TEST(IsalInflater, DecodesInAnyStepsOfInputAndOutput) {
  const std::string text = sample_text();
  const std::string stream = zlib_deflate(text);
  ASSERT_LT(stream.size(), text.size() / 3);
  // The first case has room to finish in one call: 20000 lines of at most 63 bytes make 1,260,000
  // bytes, under 1 << 22, and a stream below a third of that fits in 1 << 20.
  const struct {
    size_t in_step, out_step;
  } cases[] = {{1 << 20, 1 << 22}, {1, 1 << 16}, {7, 13}, {4096, 1}, {65536, 65536}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in_step) + " in, " + std::to_string(c.out_step) + " out");
    auto got = inflate_in_steps(stream, c.in_step, c.out_step);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got == text);
  }
}

TEST(IsalInflater, StopsAtTheEndOfTheStream) {
  const std::string stream = zlib_deflate("hello, hello, hello");
  IsalInflater inflater;
  std::vector<uint8_t> out(100);
  auto p = inflater.inflate(bytes(stream + "trailing bytes"), out);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE(p->finished);
  // The bit reader may already hold some of the 14 trailing bytes; counting them as consumed would
  // make a caller skip the start of what follows.
  EXPECT_EQ(p->consumed, stream.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), p->produced),
            "hello, hello, hello");
}

TEST(IsalInflater, DamagedStreamsAreNamedErrors) {
  const struct {
    const char* name;
    std::string stream;
    const char* error;
  } cases[] = {
      {"block type 3", "\x07\x00", "invalid block"},
      {"stored length check", std::string("\x01\x05\x00\x00\x00hello", 10), "invalid block"},
      // Fixed codes: literal/length symbol 286, which no stream may use.
      {"symbol 286", std::string("\x1b\x03\x00", 3), "invalid symbol"},
      // Fixed codes: a match of 3 at distance 1 before any output.
      {"match before the start", std::string("\x03\x02\x00", 3), "invalid distance too far back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = inflate_in_steps(c.stream, 1 << 16, 1 << 16);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A stream cut short takes all its input and waits for more.
  const std::string stream = zlib_deflate(sample_text());
  // The decoder itself reports no error here; the message comes from the loop, after an empty call
  // brings nothing.
  auto got = inflate_in_steps(stream.substr(0, stream.size() / 2), 1 << 16, 1 << 16);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "cut short");
}

TEST(Crc32, MatchesTheCheckValueInAnySplit) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32_update(0, bytes(check)), 0xCBF43926u);
  // The first result is passed on unchanged, since crc32_gzip_refl does the CRC's initial and
  // final inversion itself.
  EXPECT_EQ(crc32_update(crc32_update(0, bytes(check).first(4)), bytes(check).subspan(4)),
            0xCBF43926u);
  EXPECT_EQ(crc32_update(0, {}), 0u);
}

}  // namespace
}  // namespace korvane
