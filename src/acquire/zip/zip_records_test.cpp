/*
 * Checks the local header code against bytes written out by hand, in both directions, and the
 * ZIP64 extra field by a table of cases. The first test builds a header, compares it with the
 * literal, then parses it back into an equal record. The second runs read_zip64_extra on a record
 * with preset values, so that a field it should leave alone shows.
 */
#include "acquire/zip/zip_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

// Keeps zero bytes, since it copies the string by its length.
std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(ZipRecords, WritesAZip64LocalHeaderAndReadsItBack) {
  // The offset stays 0, as parsing does not set it; the comparison of whole records below relies
  // on that.
  ZipRecord record;
  record.name = "e";
  record.flags = 0x0800;
  record.method = 98;
  record.crc32 = 0x11223344;
  // Both sizes need more than 32 bits, so they survive only by way of the ZIP64 block, and they
  // differ so that a swap would show.
  record.compressed_size = 0x0000000102030405;
  record.uncompressed_size = 0x0000000A0B0C0D0E;
  const std::vector<uint8_t> header = make_zip64_local_header(record, 63);
  // The length is given because the text holds zero bytes: without it the string would end after
  // five bytes, at the zero in the version.
  const std::vector<uint8_t> expected =
      bytes(std::string("PK\x03\x04"                         // signature
                        "\x3F\x00"                           // version needed
                        "\x00\x08"                           // flags
                        "\x62\x00"                           // method
                        "\x00\x00\x00\x00"                   // time and date
                        "\x44\x33\x22\x11"                   // CRC-32
                        "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"   // sizes: in the ZIP64 block
                        "\x01\x00\x14\x00"                   // name and extra field lengths
                        "e"                                  // name
                        "\x01\x00\x10\x00"                   // ZIP64 block, 16 bytes
                        "\x0E\x0D\x0C\x0B\x0A\x00\x00\x00"   // uncompressed size
                        "\x05\x04\x03\x02\x01\x00\x00\x00",  // compressed size
                        51));
  EXPECT_EQ(header, expected);

  auto local = parse_local_header(header.data());
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->size(), header.size());
  // The name and extra field start after the 30 bytes of the fixed part.
  ASSERT_TRUE(complete_local_header(std::span<const uint8_t>(header).subspan(30), *local).ok());
  EXPECT_EQ(local->record, record);

  std::vector<uint8_t> not_local = header;
  // Changes the last byte of the signature, which alone must make the parse give nullopt.
  not_local[3] = 0x02;
  EXPECT_FALSE(parse_local_header(not_local.data()).has_value());
}

TEST(ZipRecords, ZipExtraFieldGivesTheMarkedFieldsInOrder) {
  // 0x18 is 24, the length of three 8-byte values.
  const std::string zip64_block = std::string("\x01\x00\x18\x00", 4) +
                                  std::string("\x01\x00\x00\x00\x01\x00\x00\x00", 8) +
                                  std::string("\x02\x00\x00\x00\x01\x00\x00\x00", 8) +
                                  std::string("\x03\x00\x00\x00\x01\x00\x00\x00", 8);
  const std::string other_block("\x55\x54\x05\x00\x01\x02\x03\x04\x05", 9);
  struct Case {
    std::string name;
    std::string extra;
    Zip64Fields fields;
    std::string error;  // empty: the fields below
    uint64_t uncompressed_size = 0, compressed_size = 0, local_header_offset = 0;
  };
  // With the offset alone marked, it gets the block's first value, 0x100000001, and the sizes keep
  // 7 and 8. The block cut to 20 bytes still claims 24 but has 16 after its head, so it counts as
  // missing. The 8-byte block serves the uncompressed size and leaves nothing for the compressed
  // one.
  const Case cases[] = {
      {"all three", zip64_block, {true, true, true}, "", 0x100000001, 0x100000002, 0x100000003},
      {"offset alone, after another block",
       other_block + zip64_block,
       {false, false, true},
       "",
       7,
       8,
       0x100000001},
      {"compressed size and offset",
       zip64_block,
       {false, true, true},
       "",
       7,
       0x100000001,
       0x100000002},
      {"nothing marked: the field is not read", "junk", {}, "", 7, 8, 9},
      {"no ZIP64 block", other_block, {true, false, false}, "missing ZIP64 extra field"},
      {"a block that runs past the field",
       zip64_block.substr(0, 20),
       {true, false, false},
       "missing ZIP64 extra field"},
      {"a block too short for the fields",
       std::string("\x01\x00\x08\x00", 4) + zip64_block.substr(4, 8),
       {true, true, false},
       "short ZIP64 extra field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipRecord r;
    // These values differ from those in the blocks, so a field still holding one was not replaced.
    r.uncompressed_size = 7;
    r.compressed_size = 8;
    r.local_header_offset = 9;
    const std::vector<uint8_t> extra = bytes(c.extra);
    const Status s = read_zip64_extra(extra, c.fields, r);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.error);
      // After an expected error only the message is checked, not what the record holds.
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(r.uncompressed_size, c.uncompressed_size);
    EXPECT_EQ(r.compressed_size, c.compressed_size);
    EXPECT_EQ(r.local_header_offset, c.local_header_offset);
  }
}

}  // namespace
}  // namespace korvane
