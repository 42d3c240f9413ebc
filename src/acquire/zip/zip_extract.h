#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "acquire/zip/entry_decoder.h"
#include "acquire/zip/zip_directory.h"
#include "support/byte_channel.h"
#include "support/error.h"

namespace korvane {

// Extracts the first entry, in central-directory order, whose name ends in ".sql" (and is a
// plain relative path) into the current directory, after printing "Extracting <archive>...".
// Entries are opened in order up to the chosen one; one that cannot be opened (encrypted, an
// unknown method, a damaged local header) ends the extraction with an error naming it. The
// output is written as FileWrite says (support/replacement_file.h), never over the archive
// itself, and the content streamed through fixed-size buffers, whatever the entry's size; a decoder
// never holds more than kMaxDecoderMemory. Size and CRC-32 are checked on every method, and
// failures read "cannot extract <name>: <what>"; a failed copy leaves the partial file. Returns the
// written file's path: the current directory joined with the name. The output is written by
// `copy_to`, when given, which is sent every byte in order (as copy_entry says). Where
// `archive_fd` is given, the archive is read from that descriptor, the file that
// `archive_path` named when it was written, rather than opened by its name again.
Result<std::string> extract_zip(const std::string& archive_path, FileSink* copy_to = nullptr,
                                int archive_fd = -1);

// Whether the entry of `record` can be opened, from what its record says: it is not encrypted
// and its method is one this tool decodes. Fails with "it is encrypted" or "unsupported
// compression method (<method>)". Both the archive's directory and a stream of its local
// headers decide by this.
Status can_open_entry(const ZipRecord& record);

// Whether an entry of this (decoded) name holds the dump: the name ends in ".sql" and is a
// plain relative path.
bool is_dump_entry_name(std::string_view name);

// The entry that extract_zip extracts from the archive open on `fd`: its record, its decoded
// name and where its data starts. Fails as extract_zip does before any output exists: the
// archive is not a ZIP archive, an entry up to the chosen one does not open, or "No SQL file
// found in zip".
struct ChosenEntry {
  ZipRecord record;
  std::string name;
  uint64_t data_offset = 0;
};
Result<ChosenEntry> choose_dump_entry(int fd);

// What a decoder is told of the entry of `record`.
EntryInfo entry_info(const ZipRecord& record);

// Streams the entry of `record` through `decoder` into the file open on `out_fd`, from its
// start, then checks the size and CRC-32 that `record` gives. Only a sink writes the file:
// `copy_to` when given, which is sent every decoded byte in order, otherwise one that writes
// them as they come. The sink has the file from the first byte to the return, on every path,
// an exception included. Failures read "cannot extract <name>: <what>", or are the write's
// own, which comes first: it concerns bytes decoded before any failure.
Status copy_entry(EntryDecoder& decoder, const ZipRecord& record, const std::string& name,
                  int out_fd, FileSink* copy_to);

}  // namespace korvane
