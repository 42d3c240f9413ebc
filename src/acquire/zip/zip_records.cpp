/*
 * Turns the bytes of ZIP local headers into ZipRecord values and back. Reading takes two steps,
 * because the fixed part holds the lengths of the name and extra field: parse_local_header first,
 * then complete_local_header on the bytes that follow. The 32-bit sizes are stored first, and
 * read_zip64_extra then overwrites those that are marked. make_zip64_local_header writes a header
 * that these two steps read back.
 */
#include "acquire/zip/zip_records.h"

namespace korvane {

using namespace zip_format;

namespace {

constexpr size_t kZip64SizesLength = 16;

}  // namespace

void read_entry_fields(const uint8_t* fields, ZipRecord& record) {
  record.flags = get16(fields + kFieldFlags);
  record.method = get16(fields + kFieldMethod);
  record.crc32 = get32(fields + kFieldCrc32);
  record.compressed_size = get32(fields + kFieldCompressedSize);
  record.uncompressed_size = get32(fields + kFieldUncompressedSize);
}

Status read_zip64_extra(std::span<const uint8_t> extra, Zip64Fields fields, ZipRecord& record) {
  if (!fields.uncompressed_size && !fields.compressed_size && !fields.local_header_offset) {
    return {};
  }
  while (extra.size() >= kExtraBlockHead) {
    const uint16_t id = get16(extra.data());
    const uint16_t length = get16(extra.data() + 2);
    // The loop condition keeps this subtraction from wrapping. A block that claims more bytes than
    // are left ends the search, which then fails as a missing block.
    if (length > extra.size() - kExtraBlockHead) break;
    if (id == kZip64ExtraId) {
      std::span<const uint8_t> values = extra.subspan(kExtraBlockHead, length);
      // An unmarked field takes up no bytes in the block: with only the compressed size and offset
      // marked, the first 8 bytes are the compressed size.
      for (uint64_t* field : {fields.uncompressed_size ? &record.uncompressed_size : nullptr,
                              fields.compressed_size ? &record.compressed_size : nullptr,
                              fields.local_header_offset ? &record.local_header_offset : nullptr}) {
        if (field == nullptr) continue;
        // Fields filled before the short one keep their new values, so after a failure the record
        // may be partly updated.
        if (values.size() < 8) return Error("short ZIP64 extra field");
        *field = get64(values.data());
        values = values.subspan(8);
      }
      return {};
    }
    extra = extra.subspan(kExtraBlockHead + length);
  }
  return Error("missing ZIP64 extra field");
}

std::optional<LocalHeader> parse_local_header(const uint8_t* bytes) {
  if (get32(bytes) != kLocalSignature) return std::nullopt;
  LocalHeader header;
  const uint8_t* fields = bytes + kLocalFields;
  read_entry_fields(fields, header.record);
  header.name_length = get16(fields + kFieldNameLength);
  header.extra_length = get16(fields + kFieldExtraLength);
  return header;
}

Status complete_local_header(std::span<const uint8_t> rest, LocalHeader& header) {
  ZipRecord& r = header.record;
  r.name.assign(reinterpret_cast<const char*>(rest.data()), header.name_length);
  // One marker is enough to take both sizes from the block, even if the other size was given in 32
  // bits.
  const bool marked = r.compressed_size == kZip64Marker32 || r.uncompressed_size == kZip64Marker32;
  return read_zip64_extra(rest.subspan(header.name_length, header.extra_length),
                          Zip64Fields{marked, marked, false}, r);
}

std::vector<uint8_t> make_zip64_local_header(const ZipRecord& record, uint16_t version_needed) {
  const size_t extra_length = kExtraBlockHead + kZip64SizesLength;
  // Zero-filled, so fields not set below read as 0. A one-byte name gives 30 + 1 + 20 = 51 bytes.
  std::vector<uint8_t> out(kLocalSize + record.name.size() + extra_length);
  uint8_t* p = out.data();
  uint8_t* fields = p + kLocalFields;
  put32(p, kLocalSignature);
  put16(p + kLocalVersionNeeded, version_needed);
  put16(fields + kFieldFlags, record.flags);
  put16(fields + kFieldMethod, record.method);
  // Time and date stay 0.
  put32(fields + kFieldCrc32, record.crc32);
  put32(fields + kFieldCompressedSize, kZip64Marker32);
  put32(fields + kFieldUncompressedSize, kZip64Marker32);
  put16(fields + kFieldNameLength, static_cast<uint16_t>(record.name.size()));
  // This length counts the block's 4-byte head (20), while the block's own length below does not
  // (16).
  put16(fields + kFieldExtraLength, static_cast<uint16_t>(extra_length));
  std::copy(record.name.begin(), record.name.end(), p + kLocalSize);
  uint8_t* extra = p + kLocalSize + record.name.size();
  put16(extra, kZip64ExtraId);
  put16(extra + 2, kZip64SizesLength);
  put64(extra + kExtraBlockHead, record.uncompressed_size);
  put64(extra + kExtraBlockHead + 8, record.compressed_size);
  return out;
}

}  // namespace korvane
