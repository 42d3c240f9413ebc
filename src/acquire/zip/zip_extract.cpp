#include "acquire/zip/zip_extract.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "acquire/zip/entry_decoder.h"
#include "acquire/zip/entry_input.h"
#include "acquire/zip/entry_name.h"
#include "acquire/zip/isal_deflate.h"
#include "acquire/zip/zip_directory.h"
#include "support/console.h"
#include "support/file.h"
#include "support/path.h"
#include "support/replacement_file.h"
#include "support/utf8.h"

namespace korvane {

namespace {

// Decoded bytes go from the decoder to the output file (and the scan) through one buffer of
// this size, allocated once per extraction.
constexpr size_t kOutputBlock = size_t{1} << 18;

// Opens `record` as every entry up to the chosen one is opened: it must not be encrypted, its
// method must be one we decode and its local header must lead to data inside the archive.
// Its data is read only if it is the entry extracted.
Result<ChosenEntry> open_entry(int fd, const ZipDirectory& directory, const ZipRecord& record) {
  std::string name = decode_entry_name(record.name, record.flags);
  auto fail = [&](const std::string& why) {
    return Error("cannot open " + display_form(name) + " in the archive: " + why);
  };
  // The system would cut a name at its NUL and write another file than the one named.
  if (has_control_character(name)) return fail("its name holds a control character");
  if (Status s = can_open_entry(record); !s) return fail(s.error().message());
  auto data_offset = read_data_offset(fd, record, directory.data_end());
  if (!data_offset) return fail(data_offset.error().message());
  return ChosenEntry{record, std::move(name), *data_offset};
}

// Takes the file back from a sink while an exception is on its way out: that exception ends the
// run, whatever the sink's writes gave.
void take_file_back(FileSink& sink) noexcept {
  try {
    (void)sink.end_file();
  } catch (...) {
    // The error value could not be made: the file is back all the same.
  }
}

Result<std::string> extract_entry(int fd, const ChosenEntry& entry, FileSink* copy_to) {
  const ZipRecord& record = entry.record;
  auto cwd = current_directory();
  if (!cwd) return std::move(cwd).error();
  std::string out_path = join_path(*cwd, entry.name);
  // Truncating the output would destroy the archive while it is being read.
  if (is_same_file(out_path, fd)) {
    return Error("cannot extract " + display_form(entry.name) +
                 ": the output file is the archive being read");
  }

  // The decoder sees the head of the data before the output exists, so that a header it
  // refuses (a dictionary past the memory bound, say) leaves no file behind.
  uint8_t head[kEntryHeadSize];
  const size_t head_wanted =
      static_cast<size_t>(std::min<uint64_t>(record.compressed_size, sizeof head));
  auto head_size = pread_all(fd, head, head_wanted, entry.data_offset);
  if (!head_size) return std::move(head_size).error();
  EntryInput input(fd, entry.data_offset, record.compressed_size);
  auto decoder =
      open_entry_decoder(entry_info(record), std::span<const uint8_t>(head, *head_size), input);
  if (!decoder) {
    return Error("cannot extract " + display_form(entry.name) + ": " + decoder.error().message(),
                 decoder.error().causes());
  }

  // Named from the current folder, beneath which the entry's name must stay.
  auto out = FileWrite::open(entry.name, ReplacementKind::kWorkingFile);
  if (!out) return std::move(out).error();
  Status copied = copy_entry(**decoder, record, entry.name, out->fd(), copy_to);
  // What was written stays also when the copy fails, as it would in a file written in place.
  Status placed = out->commit();
  if (!copied) return std::move(copied).error();
  if (!placed) return std::move(placed).error();
  return out_path;
}

}  // namespace

Status can_open_entry(const ZipRecord& record) {
  if ((record.flags & (kZipFlagEncrypted | kZipFlagStrongEncryption)) != 0) {
    return Error("it is encrypted");
  }
  if (!is_supported_method(record.method)) {
    return Error("unsupported compression method (" + std::to_string(record.method) + ")");
  }
  return {};
}

bool is_dump_entry_name(std::string_view name) {
  return name.size() >= 4 && name.substr(name.size() - 4) == ".sql" && is_plain_relative_path(name);
}

EntryInfo entry_info(const ZipRecord& record) {
  return EntryInfo{record.method, record.flags, record.compressed_size, record.uncompressed_size};
}

Result<ChosenEntry> choose_dump_entry(int fd) {
  auto directory = read_zip_directory(fd);
  if (!directory) return std::move(directory).error();
  for (const ZipRecord& record : directory->records()) {
    auto entry = open_entry(fd, *directory, record);
    if (!entry) return std::move(entry).error();
    if (is_dump_entry_name(entry->name)) return entry;
  }
  return Error("No SQL file found in zip");
}

Status copy_entry(EntryDecoder& decoder, const ZipRecord& record, const std::string& name,
                  int out_fd, FileSink* copy_to) {
  auto fail = [&](const std::string& what) {
    return Error("cannot extract " + display_form(name) + ": " + what);
  };
  auto size_mismatch = [&](const std::string& decoded) {
    return fail("uncompressed size mismatch (" + std::to_string(record.uncompressed_size) +
                " bytes recorded, " + decoded + " decoded)");
  };
  // Every decoded byte goes to the sink, and only the sink writes the file: a channel, whose
  // consumers write it beside the decoder (writing costs about a third of decoding), or one
  // that only writes it.
  FileOnlySink file_only;
  FileSink& out = copy_to != nullptr ? *copy_to : file_only;
  std::unique_ptr<uint8_t[]> buffer;
  std::span<char> room;  // the sink's memory that the block being decoded goes into
  uint64_t produced = 0;
  uint32_t crc = 0;
  // Decodes the next block into `into` and counts it: how many bytes it holds, 0 at the end.
  auto decode_block = [&](std::span<uint8_t> into) -> Result<size_t> {
    auto got = decoder.read(into);
    if (!got) return fail(got.error().message());
    if (*got == 0) return got;
    if (*got > record.uncompressed_size - produced) return size_mismatch("more");
    crc = crc32_update(crc, into.first(*got));
    produced += *got;
    return got;
  };
  auto decode_all = [&]() -> Status {
    for (;;) {
      // Where the sink lends room, the decoder writes straight into it: the bytes are then
      // copied once, by the write to the file.
      room = out.room(kOutputBlock);
      std::span<uint8_t> into(reinterpret_cast<uint8_t*>(room.data()), room.size());
      if (into.empty()) {
        if (!buffer) buffer = std::make_unique_for_overwrite<uint8_t[]>(kOutputBlock);
        into = std::span<uint8_t>(buffer.get(), kOutputBlock);
      }
      auto got = decode_block(into);
      const size_t kept = got ? *got : 0;
      // The room goes back on every path, with the bytes only once they are decoded and
      // counted.
      if (!room.empty()) {
        out.commit(kept);
        room = {};
      } else if (kept > 0) {
        out.write(std::string_view(reinterpret_cast<const char*>(into.data()), kept));
      }
      if (!got) return std::move(got).error();
      if (kept == 0) return {};
    }
  };
  out.start_file(out_fd);
  Status decoded;
  try {
    decoded = decode_all();
  } catch (...) {
    // Memory that ran out, say. The room goes back empty, and the file back from the sink,
    // before the exception leaves: the caller closes the descriptor then, and it may name
    // another file by the time the sink would write to it.
    if (!room.empty()) out.commit(0);
    take_file_back(out);
    throw;
  }
  // A write that failed concerns bytes decoded before anything that went wrong after them.
  if (Status written = out.end_file(); !written) return written;
  if (!decoded) return decoded;
  if (produced != record.uncompressed_size) return size_mismatch(std::to_string(produced));
  if (crc != record.crc32) return fail("CRC-32 mismatch");
  return {};
}

Result<std::string> extract_zip(const std::string& archive_path, FileSink* copy_to,
                                int archive_fd) {
  eprint("Extracting " + display_form(archive_path) + "...\n");
  UniqueFd opened;
  if (archive_fd < 0) {
    auto file = open_for_reading(archive_path);
    if (!file) return std::move(file).error();
    opened = std::move(*file);
    archive_fd = opened.get();
  }
  auto entry = choose_dump_entry(archive_fd);
  if (!entry) return std::move(entry).error();
  return extract_entry(archive_fd, *entry, copy_to);
}

}  // namespace korvane
