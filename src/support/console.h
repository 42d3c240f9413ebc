#pragma once

#include <string_view>

namespace korvane {

// Writes a console line (or any text) to standard error, unbuffered. A failure to write is
// ignored: there is nowhere left to report it.
void eprint(std::string_view text);

// Writes all of `text` to `fd`, unbuffered, retrying interrupted and partial writes. False when
// a write fails otherwise (errno tells why) or writes nothing.
bool write_text(int fd, std::string_view text);

// Whether the file descriptor refers to a terminal.
bool is_terminal(int fd);

}  // namespace korvane
