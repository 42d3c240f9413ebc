#pragma once

#include <string>

#include "support/byte_channel.h"
#include "support/error.h"

namespace korvane {

// Extracts the first entry, in central-directory order, whose name ends in ".sql" (and is a
// plain relative path) into the current directory, after printing "Extracting <archive>...".
// Entries are opened in order up to the chosen one; one that cannot be opened (encrypted, an
// unknown method, a damaged local header) ends the extraction with an error naming it. The
// output is created or truncated (never over the archive itself) and the content streamed
// through fixed-size buffers, whatever the entry's size; a decoder never holds more than
// kMaxDecoderMemory. Size and CRC-32 are checked on every method, and failures read
// "cannot extract <name>: <what>"; a failed copy leaves the partial file. Returns the written
// file's path: the current directory joined with the name. Every byte written to the output
// also goes to `copy_to`, when given, in order.
Result<std::string> extract_zip(const std::string& archive_path, ByteSink* copy_to = nullptr);

}  // namespace korvane
