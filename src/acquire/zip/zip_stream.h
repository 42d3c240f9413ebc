#pragma once

#include <optional>
#include <string>
#include <variant>

#include "acquire/zip/zip_directory.h"
#include "acquire/zip/zip_extract.h"
#include "support/byte_channel.h"
#include "support/byte_source.h"
#include "support/replacement_file.h"

namespace korvane {

// The dump entry as a stream of the archive found it, extracted into a file that is to take
// the place of the one extract_zip would write. Dropped, it leaves nothing behind.
struct StreamedEntry {
  // What its local header says; local_header_offset counts from the stream's first byte.
  ZipRecord record;
  std::string name;      // decoded to UTF-8
  std::string out_path;  // where extract_zip would write it: the current directory and name
  ReplacementFile file;  // the whole content, its size and CRC-32 checked
};

// Why a stream of the archive gave no dump entry, in a word for the code and in words for the
// debug log.
struct StreamNotFollowed {
  enum class Reason {
    // Something else where a local header should start: data before the first one, or the
    // central directory, reached before any dump entry.
    kNoLocalHeader,
    kDamagedLocalHeader,  // one whose name or extra field does not parse
    kSizesAfterData,      // an entry's sizes follow its data, in a data descriptor
    kCannotOpen,          // encryption, a method or a header of the data that does not open
    kNoNewFile,           // the dump is to be written in place, or there is no directory for it
    kCopyFailed,          // damaged data, a size or CRC-32 that does not match, a failed write
    kArchiveEnded,        // the archive ended or failed before the dump entry's data
  };
  Reason reason;
  std::string why;  // "no local header at byte 0", "cannot open world.sql: it is encrypted"
};
using StreamOutcome = std::variant<StreamedEntry, StreamNotFollowed>;

// Reads a ZIP archive front to back from `archive` while it arrives (a download), following
// its local headers to the first entry whose name qualifies, and decodes that entry as its
// data comes in into a new file in the directory where it belongs, through `copy_to` when
// given, which then writes the file (as copy_entry says).
//
// This is a guess: only the central directory at the end of the archive says which entry is
// the dump, so the caller confirms the result against it and otherwise throws it away. Anything
// the stream cannot follow gives the reason, with nothing left behind: data before the first
// local header, a dump whose file is to be written in place rather than replaced, an entry
// whose sizes come after its data, encryption, a method or a header that does not open, damaged
// data, a failed write, or an archive that fails or ends early. `archive` is read only as far as
// the entry's end.
StreamOutcome stream_dump_entry(ByteSource& archive, FileSink* copy_to);

// Whether the entry that the central directory chooses is the one the stream took: the same
// local header, name, method, flags, sizes and CRC-32.
bool is_same_entry(const ChosenEntry& chosen, const StreamedEntry& streamed);

// Takes the streamed entry as what extract_zip on the archive at `archive_path` (the download,
// complete, open on `archive_fd`) would give, where it stands exactly for that: the archive's central directory
// chooses the same entry, and its file is not the archive itself. Then prints "Extracting
// <archive>..." in its place, puts the file where extract_zip would have written it and
// returns that path. Otherwise, or where the file cannot be put in place, nullopt: the
// streamed file is gone, and the caller extracts from the archive.
std::optional<std::string> adopt_streamed_entry(const std::string& archive_path, int archive_fd,
                                                StreamedEntry streamed);

}  // namespace korvane
