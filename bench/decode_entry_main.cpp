// Decodes the first .sql entry of an archive through the entry decoders alone, discarding the
// bytes, and checks its size and CRC-32: the memory and time of one decoder, without the
// output file. Usage: korvane_decode_entry ARCHIVE.zip
#include <cstdio>
#include <string>
#include <vector>

#include "acquire/zip/entry_decoder.h"
#include "acquire/zip/entry_input.h"
#include "acquire/zip/isal_deflate.h"
#include "acquire/zip/zip_directory.h"
#include "support/file.h"

namespace korvane {
namespace {

// Opens the archive, walks its directory records in order and settles on the first name ending in
// .sql. It peeks at the start of that entry's data, passes the peeked bytes and an input over the
// whole entry to open_entry_decoder, then pulls output until a read gives 0. Every failure returns
// early as an error, which main prints before exiting with 1.
Status decode_first_sql_entry(const std::string& path) {
  auto fd = open_for_reading(path);
  if (!fd) return std::move(fd).error();
  auto directory = read_zip_directory(fd->get());
  if (!directory) return std::move(directory).error();
  for (const ZipRecord& r : directory->records()) {
    // The length test comes first because size() - 4 would wrap for a shorter name and compare
    // would throw. The match is case-sensitive: "a.sql" compares from index 1, while "a.SQL" is
    // passed over.
    if (r.name.size() < 4 || r.name.compare(r.name.size() - 4, 4, ".sql") != 0) continue;
    auto offset = read_data_offset(fd->get(), r);
    if (!offset) return std::move(offset).error();
    std::vector<uint8_t> head(kEntryHeadSize);
    // Capped at the compressed size, so a small entry's head does not take in bytes that follow
    // its data.
    auto got =
        read_at_most(fd->get(), *offset, head.data(),
                     static_cast<size_t>(std::min<uint64_t>(head.size(), r.compressed_size)));
    if (!got) return std::move(got).error();
    head.resize(*got);
    const EntryInfo info{r.method, r.flags, r.compressed_size, r.uncompressed_size};
    // Starts at the same offset as the head, so the peeked bytes are also within its range.
    EntryInput input(fd->get(), *offset, r.compressed_size);
    auto decoder = open_entry_decoder(info, head, input);
    if (!decoder) return std::move(decoder).error();
    std::vector<uint8_t> out(size_t{1} << 18);
    uint64_t size = 0;
    uint32_t crc = 0;
    for (;;) {
      auto n = (*decoder)->read(out);
      if (!n) return std::move(n).error();
      if (*n == 0) break;
      size += *n;
      // Only the first n bytes are new; the rest of the reused buffer may hold output of an
      // earlier read.
      crc = crc32_update(crc, std::span<const uint8_t>(out).first(*n));
    }
    if (size != r.uncompressed_size) return Error("uncompressed size mismatch");
    if (crc != r.crc32) return Error("CRC-32 mismatch");
    std::printf("%s: %llu bytes, method %u\n", r.name.c_str(),
                static_cast<unsigned long long>(size), r.method);
    return {};
  }
  return Error("No SQL file found in zip");
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ARCHIVE.zip\n", argv[0]);
    return 2;
  }
  if (korvane::Status s = korvane::decode_first_sql_entry(argv[1]); !s) {
    std::fputs(s.error().report().c_str(), stderr);
    return 1;
  }
  return 0;
}
