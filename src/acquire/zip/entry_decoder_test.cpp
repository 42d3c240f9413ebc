#include "acquire/zip/entry_decoder.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "acquire/zip/isal_deflate.h"
#include "acquire/zip/zip_directory.h"
#include "decoder_test_support.h"
#include "support/file.h"
#include "test_support.h"

namespace korvane {
namespace {

using namespace korvane::testing;

struct Method {
  const char* name;  // as make_zip.py knows it
  uint16_t id;
};

constexpr Method kMethods[] = {
    {"stored", kZipMethodStored},       {"deflate", kZipMethodDeflate},
    {"deflate64", kZipMethodDeflate64}, {"bzip2", kZipMethodBzip2},
    {"lzma", kZipMethodLzma},           {"xz", kZipMethodXz},
    {"zstd", kZipMethodZstd},           {"ppmd", kZipMethodPpmd},
};

const std::string& text() {
  static const std::string text = dump_like_text(300 * 1024);
  return text;
}

// Each method's data for text(), compressed once per test.
const Payload& payload(const char* method) {
  static const std::map<std::string, Payload> payloads = [] {
    std::vector<std::string> names;
    for (const Method& m : kMethods) names.push_back(m.name);
    return compress_payloads(names, text());
  }();
  return payloads.at(method);
}

TEST(EntryDecoder, EveryMethodIsSupported) {
  for (const Method& m : kMethods) EXPECT_TRUE(is_supported_method(m.id)) << m.name;
  EXPECT_FALSE(is_supported_method(1));   // Shrunk
  EXPECT_FALSE(is_supported_method(97));  // WavPack
}

TEST(EntryDecoder, EveryMethodGivesTheOriginalBytesInAnyReadSize) {
  for (const Method& m : kMethods) {
    for (const size_t out_step : {size_t{1} << 18, size_t{4093}, size_t{61}}) {
      SCOPED_TRACE(std::string(m.name) + ", reads of " + std::to_string(out_step));
      const Payload& p = payload(m.name);
      const Decoded d = decode_entry_data(m.id, p.flags, text().size(), p.data, {true, out_step});
      EXPECT_EQ(d.error, "");
      EXPECT_TRUE(d.text == text());
    }
  }
}

// What follows the end of a compressed stream is not decoded: the decoder ends where the
// stream does. Stored data has no end of its own, and PPMd's must fill the entry's data
// (ppmd_decoder_test.cpp).
TEST(EntryDecoder, BytesAfterTheStreamAreLeftAlone) {
  for (const Method& m : kMethods) {
    if (m.id == kZipMethodStored || m.id == kZipMethodPpmd) continue;
    SCOPED_TRACE(m.name);
    const Payload& p = payload(m.name);
    const Decoded d = decode_entry_data(m.id, p.flags, text().size(),
                                        p.data + "trailing bytes that are not a stream");
    EXPECT_EQ(d.error, "");
    EXPECT_TRUE(d.text == text());
  }
}

TEST(EntryDecoder, DataCutShortEndsEarly) {
  for (const Method& m : kMethods) {
    if (m.id == kZipMethodStored) continue;  // the caller's size check finds these
    const Payload& p = payload(m.name);
    for (const size_t keep : {p.data.size() - 4, p.data.size() / 2, size_t{20}}) {
      SCOPED_TRACE(std::string(m.name) + ", " + std::to_string(keep) + " bytes kept");
      const Decoded d = decode_entry_data(m.id, p.flags, text().size(), p.data.substr(0, keep));
      EXPECT_EQ(d.error, "compressed data ends early");
      EXPECT_FALSE(d.at_open);
      EXPECT_TRUE(text().starts_with(d.text));
    }
  }
}

// A byte changed in the middle of the data is an error wherever the method can tell. Deflate
// carries no check of its own: there the entry's CRC-32, which the caller checks, tells.
TEST(EntryDecoder, DamagedDataIsAnError) {
  const struct {
    const char* method;
    uint16_t id;
    const char* error;
  } cases[] = {
      {"deflate", kZipMethodDeflate, ""},
      {"deflate64", kZipMethodDeflate64, ""},
      {"bzip2", kZipMethodBzip2, "damaged bzip2 data (data integrity error)"},
      {"lzma", kZipMethodLzma, "damaged LZMA data (data is corrupt)"},
      {"xz", kZipMethodXz, "damaged XZ data (data is corrupt)"},
      {"zstd", kZipMethodZstd, "damaged Zstandard data (Data corruption detected)"},
      {"ppmd", kZipMethodPpmd,
       "damaged PPMd data (the stream ends after N of the entry's M bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const Payload& p = payload(c.method);
    std::string data = p.data;
    data[data.size() / 2] ^= 0x10;
    const Decoded d = decode_entry_data(c.id, p.flags, text().size(), data);
    // Where 7-Zip's stream happens to end varies with its version.
    const std::string error =
        std::regex_replace(d.error, std::regex("after [0-9]+ of the entry's [0-9]+ bytes"),
                           "after N of the entry's M bytes");
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(d.at_open);
    EXPECT_NE(d.text, text());
  }
}

// 7-Zip's strongest settings (-mx=9) in each of its ZIP methods decode. On an input this small
// 7-Zip shrinks the dictionary and the model to fit it; bench/decoder_memory.sh shows what it
// writes for large inputs.
TEST(EntryDecoder, SevenZipStrongestSettingsDecode) {
  TempDir dir;
  write_file(dir.file("world.sql"), text());
  for (const char* method : {"Deflate", "Deflate64", "BZip2", "LZMA", "PPMd", "XZ"}) {
    SCOPED_TRACE(method);
    const std::string archive = dir.file(std::string(method) + ".zip");
    const auto made = run_process({"/usr/bin/env", "7z", "a", "-tzip", "-mx=9",
                                   std::string("-mm=") + method, archive, "world.sql"},
                                  in_dir(dir.path()));
    ASSERT_EQ(made.status, 0) << made.err;
    auto fd = open_for_reading(archive);
    ASSERT_TRUE(fd.ok());
    auto directory = read_zip_directory(fd->get());
    ASSERT_TRUE(directory.ok()) << directory.error().message();
    const ZipRecord& r = directory->records().at(0);
    auto offset = read_data_offset(fd->get(), r, directory->data_end());
    ASSERT_TRUE(offset.ok()) << offset.error().message();
    const std::string data = read_file(archive).substr(*offset, r.compressed_size);

    const Decoded d = decode_entry_data(r.method, r.flags, r.uncompressed_size, data);
    EXPECT_EQ(d.error, "");
    EXPECT_TRUE(d.text == text());
    const auto bytes = reinterpret_cast<const uint8_t*>(d.text.data());
    EXPECT_EQ(crc32_update(0, std::span<const uint8_t>(bytes, d.text.size())), r.crc32);
  }
}

}  // namespace
}  // namespace korvane
