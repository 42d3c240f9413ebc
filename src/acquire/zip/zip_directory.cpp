#include "acquire/zip/zip_directory.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "acquire/zip/zip_format.h"
#include "support/file.h"

namespace korvane {

namespace {

constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kZip64EndSignature = 0x06064B50;
constexpr uint32_t kZip64LocatorSignature = 0x07064B50;

constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
// The end record sits in the last 22 bytes plus at most a 65535-byte comment.
constexpr uint64_t kEndSearch = kEndSize + 0xFFFF;

using namespace zip_format;

Error damaged(const std::string& what) { return Error("damaged ZIP directory: " + what); }

// Reads exactly `size` bytes at `offset`; a file that ends first is the error `short_read`.
Status read_at(int fd, uint64_t offset, uint8_t* out, size_t size, const Error& short_read) {
  auto got = pread_all(fd, out, size, offset);
  if (!got) return std::move(got).error();
  if (*got < size) return short_read;
  return {};
}

// What the end records say about the central directory.
struct DirectoryPlace {
  uint64_t end_offset = 0;  // where the (ZIP64) end record starts: the directory ends there
  uint64_t size = 0;
  uint64_t offset = 0;  // as recorded, before any correction for prepended data
};

// An end record describes a single-disk archive...
bool single_disk(const uint8_t* p) {
  return get16(p + 4) == 0 && get16(p + 6) == 0 && get16(p + 8) == get16(p + 10);
}

// ...whose directory ends before the record.
bool directory_fits(const uint8_t* p, uint64_t end_offset) {
  return uint64_t{get32(p + 12)} + get32(p + 16) <= end_offset;
}

// Applies the ZIP64 locator just before the end record at `end_offset`, if there is one.
Result<std::optional<DirectoryPlace>> read_zip64_end(int fd, uint64_t end_offset) {
  if (end_offset < kZip64LocatorSize) return std::optional<DirectoryPlace>();
  uint8_t locator[kZip64LocatorSize];
  const uint64_t locator_offset = end_offset - kZip64LocatorSize;
  if (Status s = read_at(fd, locator_offset, locator, sizeof locator, damaged("truncated")); !s) {
    return std::move(s).error();
  }
  if (get32(locator) != kZip64LocatorSignature) return std::optional<DirectoryPlace>();
  if (get32(locator + 4) != 0 || get32(locator + 16) != 1 || locator_offset < kZip64EndSize) {
    return damaged("bad ZIP64 end-of-central-directory locator");
  }
  // The record is where the locator says, unless data was prepended to the archive: then it
  // is found right before the locator, where every writer puts it.
  uint8_t record[kZip64EndSize];
  uint64_t record_offset = get64(locator + 8);
  bool found = false;
  for (const uint64_t at : {record_offset, locator_offset - kZip64EndSize}) {
    if (at > locator_offset - kZip64EndSize) continue;
    if (Status s = read_at(fd, at, record, sizeof record, damaged("truncated")); !s) {
      return std::move(s).error();
    }
    if (get32(record) == kZip64EndSignature) {
      record_offset = at;
      found = true;
      break;
    }
  }
  if (!found || get32(record + 16) != 0 || get32(record + 20) != 0 ||
      get64(record + 24) != get64(record + 32)) {
    return damaged("bad ZIP64 end-of-central-directory record");
  }
  DirectoryPlace place{record_offset, get64(record + 40), get64(record + 48)};
  if (place.size > record_offset || place.offset > record_offset - place.size) {
    return damaged("bad ZIP64 end-of-central-directory record");
  }
  return std::optional<DirectoryPlace>(place);
}

Result<DirectoryPlace> find_directory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  const Error not_zip("not a ZIP archive: no end-of-central-directory record");
  if (file_size < kEndSize) return not_zip;

  const uint64_t tail_size = std::min(file_size, kEndSearch);
  const uint64_t tail_offset = file_size - tail_size;
  std::vector<uint8_t> tail(tail_size);
  if (Status s = read_at(fd, tail_offset, tail.data(), tail.size(), not_zip); !s) {
    return std::move(s).error();
  }
  // The last plausible end record wins: a stored archive inside this one has its own.
  for (size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    const uint8_t* p = tail.data() + i;
    if (get32(p) != kEndSignature || !single_disk(p)) continue;
    auto zip64 = read_zip64_end(fd, tail_offset + i);
    if (!zip64) return std::move(zip64).error();
    if (zip64->has_value()) return **zip64;
    if (!directory_fits(p, tail_offset + i)) continue;
    return DirectoryPlace{tail_offset + i, get32(p + 12), get32(p + 16)};
  }
  return not_zip;
}

// `correction` is added to every local header offset; each header must start before
// `directory_start`, where the directory was found.
Result<std::vector<ZipRecord>> parse_records(const std::vector<uint8_t>& dir, uint64_t correction,
                                             uint64_t directory_start) {
  std::vector<ZipRecord> records;
  size_t pos = 0;
  while (pos < dir.size()) {
    const uint8_t* p = dir.data() + pos;
    if (dir.size() - pos < kCentralSize || get32(p) != kCentralSignature) {
      return damaged("bad central-directory record");
    }
    const uint8_t* fields = p + kCentralFields;
    const size_t name_length = get16(fields + kFieldNameLength);
    const size_t extra_length = get16(fields + kFieldExtraLength);
    const size_t comment_length = get16(p + kCentralCommentLength);
    const size_t record_size = kCentralSize + name_length + extra_length + comment_length;
    if (record_size > dir.size() - pos) return damaged("bad central-directory record");

    ZipRecord r;
    read_entry_fields(fields, r);
    r.local_header_offset = get32(p + kCentralLocalHeaderOffset);
    r.name.assign(reinterpret_cast<const char*>(p + kCentralSize), name_length);
    // The ZIP64 block holds the fields whose 32-bit form is the marker, and only those.
    const Zip64Fields marked{r.uncompressed_size == kZip64Marker32,
                             r.compressed_size == kZip64Marker32,
                             r.local_header_offset == kZip64Marker32};
    if (Status s = read_zip64_extra(
            std::span<const uint8_t>(p + kCentralSize + name_length, extra_length), marked, r);
        !s) {
      return damaged(s.error().message());
    }
    if (r.local_header_offset >= directory_start - correction) {
      return damaged("local header offset past the directory");
    }
    r.local_header_offset += correction;
    records.push_back(std::move(r));
    pos += record_size;
  }
  return records;
}

}  // namespace

ZipDirectory::ZipDirectory(std::vector<ZipRecord> records, uint64_t data_end)
    : records_(std::move(records)), data_end_(data_end) {}

Result<ZipDirectory> read_zip_directory(int fd) {
  auto place = find_directory(fd);
  if (!place) return std::move(place).error();
  // Data prepended to the archive moves everything by the same amount; the directory
  // normally ends where the end record starts, which tells by how much.
  uint64_t start = place->end_offset - place->size;
  std::vector<uint8_t> dir(place->size);
  for (const uint64_t at : {start, place->offset}) {
    start = at;
    if (Status s = read_at(fd, start, dir.data(), dir.size(), damaged("truncated")); !s) {
      return std::move(s).error();
    }
    if (dir.size() < 4 || get32(dir.data()) == kCentralSignature) break;
  }
  auto records = parse_records(dir, start - place->offset, start);
  if (!records) return std::move(records).error();
  return ZipDirectory(std::move(*records), start);
}

Result<uint64_t> read_data_offset(int fd, const ZipRecord& record, uint64_t data_end) {
  uint8_t header[kLocalSize];
  const Error bad("damaged local header");
  if (Status s = read_at(fd, record.local_header_offset, header, sizeof header, bad); !s) {
    return std::move(s).error();
  }
  const auto local = parse_local_header(header);
  if (!local) return bad;
  const uint64_t data_offset = record.local_header_offset + local->size();
  if (data_offset > data_end || record.compressed_size > data_end - data_offset) return bad;
  return data_offset;
}

}  // namespace korvane
