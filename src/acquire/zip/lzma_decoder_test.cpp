#include "acquire/zip/lzma_decoder.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <string>

#include "acquire/zip/isal_deflate.h"
#include "decoder_test_support.h"

namespace korvane {
namespace {

using namespace korvane::testing;

constexpr uint16_t kEndMarkerFlag = 0x0002;
const std::string kSql = "INSERT INTO `weenie` VALUES (1);\n";

const std::string& text() {
  static const std::string text = dump_like_text(200 * 1024);
  return text;
}

void put_le32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// The ZIP form of an LZMA stream without an end marker, which neither Python nor 7-Zip
// writes: liblzma's encoder with the marker turned off.
std::string lzma_without_end_marker(const std::string& data) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  options.ext_flags = 0;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string out(data.size() + data.size() / 2 + 1024, '\0');
  size_t out_pos = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                   data.size(), reinterpret_cast<uint8_t*>(out.data()), &out_pos,
                                   out.size()),
            LZMA_OK);
  out.resize(out_pos);
  std::string header = {9, 20, 5, 0, 0, 0, 0, 0, 0};
  uint32_t props_size = 0;
  filters[0].id = LZMA_FILTER_LZMA1;
  EXPECT_EQ(lzma_properties_size(&props_size, &filters[0]), LZMA_OK);
  EXPECT_EQ(props_size, 5u);
  lzma_properties_encode(&filters[0], reinterpret_cast<uint8_t*>(header.data() + 4));
  return header + out;
}

TEST(LzmaDecoder, EndsAtItsEndMarkerOrAfterTheRecordedSize) {
  const std::string with_marker = compress_payload("lzma", text()).data;  // Python's, as 7-Zip
  const std::string without_marker = lzma_without_end_marker(text());
  const struct {
    const char* name;
    const std::string& data;
    uint16_t flags;
    const char* error;
  } cases[] = {
      {"end marker, flagged", with_marker, kEndMarkerFlag, ""},
      {"end marker after the recorded size, not flagged", with_marker, 0, ""},
      {"no end marker, not flagged", without_marker, 0, ""},
      {"no end marker, flagged", without_marker, kEndMarkerFlag, "compressed data ends early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode_entry_data(kZipMethodLzma, c.flags, text().size(), c.data);
    EXPECT_EQ(d.error, c.error);
    if (d.error.empty()) {
      EXPECT_TRUE(d.text == text());
    }
  }
}

// Headers that declare a state past the bound, or are no header at all, fail when the decoder
// is opened, in a process that could not even map memory near the bound.
TEST(LzmaDecoder, RefusesAHeaderPastTheBoundBeforeItAllocates) {
  const std::string good = compress_payload("lzma", kSql).data;
  auto with_dictionary = [&](uint32_t size) {
    std::string data = good;
    put_le32(data, 5, size);
    return data;
  };
  const struct {
    const char* name;
    std::string data;
    const char* error;
  } cases[] = {
      {"4 GiB dictionary", with_dictionary(0xFFFFFFFF),
       "its LZMA dictionary (4096 MiB) is larger than the 192 MiB this tool allows"},
      // The dictionary passes, the probability tables beside it do not.
      {"dictionary at the bound", with_dictionary(kMaxDecoderMemory),
       "its LZMA data needs 193 MiB of memory, more than the 192 MiB this tool allows"},
      {"properties of 4 bytes", std::string(good).replace(2, 1, 1, '\x04'),
       "damaged LZMA data (properties of 4 bytes, not 5)"},
      {"lc/lp/pb past their range", std::string(good).replace(4, 1, 1, '\xE1'),
       "damaged LZMA data (invalid lc/lp/pb properties)"},
      {"shorter than the header", good.substr(0, 8), "compressed data ends early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = in_bounded_child(64 << 20, [&] {
      const Decoded d = decode_entry_data(kZipMethodLzma, kEndMarkerFlag, kSql.size(), c.data);
      return (d.at_open ? "at open: " : "") + d.error;
    });
    EXPECT_EQ(got, std::string("at open: ") + c.error);
  }
}

// Python's XZ data for kSql, with the LZMA2 dictionary of its block set to `dictionary_byte`
// (the format's encoding: (2 | bit 0) << (bits 1-5 + 11)).
std::string xz_with_dictionary(uint8_t dictionary_byte) {
  static const std::string xz = compress_payload("xz", kSql).data;
  std::string data = xz;
  // Stream header (12 bytes), then the block header: size, flags (one filter, no sizes),
  // filter 0x21 (LZMA2), its properties' size (1) and the dictionary byte; CRC-32 at its end.
  constexpr size_t kBlock = 12;
  const size_t header_size = (static_cast<uint8_t>(data[kBlock]) + 1) * 4;
  EXPECT_EQ(data.substr(kBlock + 1, 3), std::string("\x00\x21\x01", 3));
  data[kBlock + 4] = static_cast<char>(dictionary_byte);
  const auto bytes = reinterpret_cast<const uint8_t*>(data.data());
  put_le32(data, kBlock + header_size - 4,
           crc32_update(0, std::span<const uint8_t>(bytes + kBlock, header_size - 4)));
  return data;
}

TEST(XzDecoder, RefusesADictionaryPastTheBoundBeforeItAllocates) {
  const struct {
    const char* name;
    uint8_t dictionary_byte;
    bool show_head;
    const char* error;
  } cases[] = {
      {"1.5 GiB dictionary", 37, true,
       "at open: its XZ dictionary (1536 MiB) is larger than the 192 MiB this tool allows"},
      {"dictionary at the bound", 31, true,
       "at open: its XZ data needs 193 MiB of memory, more than the 192 MiB this tool allows"},
      // Shown nothing at open, the decoder meets the block header in the data: liblzma's memory
      // limit refuses it.
      {"1.5 GiB dictionary met while decoding", 37, false,
       "its XZ data needs 1537 MiB of memory, more than the 192 MiB this tool allows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = xz_with_dictionary(c.dictionary_byte);
    const std::string got = in_bounded_child(64 << 20, [&] {
      const Decoded d = decode_entry_data(kZipMethodXz, 0, kSql.size(), data, {c.show_head});
      return (d.at_open ? "at open: " : "") + d.error;
    });
    EXPECT_EQ(got, c.error);
  }
  // The forging itself leaves a stream that decodes with a dictionary the bound allows.
  const Decoded d = decode_entry_data(kZipMethodXz, 0, kSql.size(), xz_with_dictionary(0));
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.text, kSql);
}

}  // namespace
}  // namespace korvane
