#include "acquire/zip/zip_stream.h"

#include <array>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "acquire/zip/entry_decoder.h"
#include "acquire/zip/entry_input.h"
#include "acquire/zip/entry_name.h"
#include "acquire/zip/zip_extract.h"
#include "acquire/zip/zip_format.h"
#include "support/console.h"
#include "support/file.h"
#include "support/path.h"
#include "support/utf8.h"

namespace korvane {

namespace {

using namespace zip_format;

// Reads exactly `size` bytes, or fails: the stream ended or broke first.
bool read_exactly(ByteSource& source, uint8_t* out, size_t size) {
  while (size > 0) {
    auto got = source.read(reinterpret_cast<char*>(out), size);
    if (!got || *got == 0) return false;
    out += *got;
    size -= *got;
  }
  return true;
}

// Reads and drops `size` bytes.
bool skip(ByteSource& source, uint64_t size) {
  std::array<uint8_t, 1 << 16> scratch;
  while (size > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, scratch.size()));
    if (!read_exactly(source, scratch.data(), n)) return false;
    size -= n;
  }
  return true;
}

using Reason = StreamNotFollowed::Reason;

// A local header whose sizes are all there, read at `offset`, with its size in `header_size`.
std::variant<ZipRecord, StreamNotFollowed> read_local_header(ByteSource& source, uint64_t offset,
                                                             uint64_t& header_size) {
  const std::string at = " at byte " + std::to_string(offset);
  auto ended = [&] {
    return StreamNotFollowed{Reason::kArchiveEnded,
                             "the archive ended or failed in the local header" + at};
  };
  // The signature first, so that a record too short to be a local header (the end of an empty
  // archive's directory) is told for what it is not.
  uint8_t fixed[kLocalSize];
  if (!read_exactly(source, fixed, 4)) return ended();
  if (get32(fixed) != kLocalSignature) {
    return StreamNotFollowed{Reason::kNoLocalHeader, "no local header" + at};
  }
  if (!read_exactly(source, fixed + 4, sizeof fixed - 4)) return ended();
  auto header = parse_local_header(fixed);
  if (!header) return StreamNotFollowed{Reason::kNoLocalHeader, "no local header" + at};
  std::vector<uint8_t> rest(header->name_length + header->extra_length);
  if (!read_exactly(source, rest.data(), rest.size())) return ended();
  if (Status s = complete_local_header(rest, *header); !s) {
    return StreamNotFollowed{Reason::kDamagedLocalHeader,
                             "a damaged local header" + at + ": " + s.error().message()};
  }
  ZipRecord& r = header->record;
  // Sizes that follow the data are not known until it has been decoded.
  if ((r.flags & kZipFlagDataDescriptor) != 0) {
    return StreamNotFollowed{Reason::kSizesAfterData,
                             "the sizes of the entry" + at + " follow its data"};
  }
  r.local_header_offset = offset;
  header_size = header->size();
  return std::move(r);
}

// Decodes the entry of `record`, whose data comes next in `archive`.
StreamOutcome stream_entry(ByteSource& archive, const ZipRecord& record, std::string name,
                           FileSink* copy_to) {
  const std::string shown = display_form(name);
  if (Status s = can_open_entry(record); !s) {
    return StreamNotFollowed{Reason::kCannotOpen,
                             "cannot open " + shown + ": " + s.error().message()};
  }
  auto cwd = current_directory();
  if (!cwd) return StreamNotFollowed{Reason::kNoNewFile, cwd.error().message()};
  std::string out_path = join_path(*cwd, name);

  std::vector<uint8_t> head(
      static_cast<size_t>(std::min<uint64_t>(record.compressed_size, kEntryHeadSize)));
  if (!read_exactly(archive, head.data(), head.size())) {
    return StreamNotFollowed{Reason::kArchiveEnded, "the archive ended or failed in " + shown};
  }
  EntryInput input(archive, head, record.compressed_size);
  auto decoder = open_entry_decoder(entry_info(record), head, input);
  if (!decoder) {
    return StreamNotFollowed{Reason::kCannotOpen,
                             "cannot open " + shown + ": " + decoder.error().message()};
  }

  // A dump that extract_zip would write in place is left to it. One that is there stays until
  // the downloaded archive confirms the new one (as an output would): should the download
  // fail, it is the only dump the user has.
  auto file = ReplacementFile::begin(name, ReplacementKind::kWorkingFileKeptUntilCommit);
  if (!file) return StreamNotFollowed{Reason::kNoNewFile, shown + " is to be written in place"};
  if (Status s = copy_entry(**decoder, record, name, file->fd(), copy_to); !s) {
    return StreamNotFollowed{Reason::kCopyFailed, s.error().message()};
  }
  return StreamedEntry{record, std::move(name), std::move(out_path), std::move(*file)};
}

}  // namespace

bool is_same_entry(const ChosenEntry& chosen, const StreamedEntry& streamed) {
  const ZipRecord& a = chosen.record;
  const ZipRecord& b = streamed.record;
  return a.local_header_offset == b.local_header_offset && a.method == b.method &&
         a.flags == b.flags && a.compressed_size == b.compressed_size &&
         a.uncompressed_size == b.uncompressed_size && a.crc32 == b.crc32 &&
         chosen.name == streamed.name;
}

StreamOutcome stream_dump_entry(ByteSource& archive, FileSink* copy_to) {
  uint64_t offset = 0;
  for (;;) {
    uint64_t header_size = 0;
    auto header = read_local_header(archive, offset, header_size);
    if (auto* stopped = std::get_if<StreamNotFollowed>(&header)) return std::move(*stopped);
    const ZipRecord& record = std::get<ZipRecord>(header);
    std::string name = decode_entry_name(record.name, record.flags);
    // An entry whose name holds a control character cannot be opened: the archive's directory
    // ends the extraction there.
    if (has_control_character(name)) {
      return StreamNotFollowed{Reason::kCannotOpen,
                               "cannot open " + display_form(name) + ": its name holds a control character"};
    }
    if (is_dump_entry_name(name)) return stream_entry(archive, record, std::move(name), copy_to);
    if (!skip(archive, record.compressed_size)) {
      return StreamNotFollowed{Reason::kArchiveEnded,
                               "the archive ended or failed in " + display_form(name)};
    }
    offset += header_size + record.compressed_size;
  }
}

std::optional<std::string> adopt_streamed_entry(const std::string& archive_path, int archive_fd,
                                                StreamedEntry streamed) {
  auto chosen = choose_dump_entry(archive_fd);
  if (!chosen || !is_same_entry(*chosen, streamed)) return std::nullopt;
  // extract_zip refuses to write over the archive it reads, with an error of its own.
  if (is_same_file(streamed.out_path, archive_fd)) return std::nullopt;
  if (!streamed.file.commit()) return std::nullopt;
  eprint("Extracting " + display_form(archive_path) + "...\n");
  return std::move(streamed.out_path);
}

}  // namespace korvane
