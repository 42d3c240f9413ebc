#pragma once

#include <string>

#include "support/byte_channel.h"
#include "support/error.h"

namespace korvane {

// Extracts the first entry whose name ends in ".sql" (and is a plain relative path) into the
// current directory, after printing "Extracting <archive>...". Entries are opened in order up
// to the chosen one; one that cannot be opened (encrypted, an unknown method) ends the
// extraction with the reader's error. The output is created or truncated (never over the
// archive itself), the content streamed through fixed-size buffers and its CRC-32 checked; a
// failed copy leaves the partial file. Deflate and Deflate64 entries are decoded here
// rather than by libarchive, and their failures read "cannot extract <name>: <what>" (a
// CRC-32 mismatch, damaged data, compressed data that ends early, a size that does not
// match). Returns the written file's path: the current directory joined with the name.
// Every byte written to the output also goes to `copy_to`, when given, in order.
Result<std::string> extract_zip(const std::string& archive_path, ByteSink* copy_to = nullptr);

}  // namespace korvane
