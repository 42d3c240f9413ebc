#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// General-purpose flag bit 11: the entry's name (and comment) are UTF-8.
inline constexpr uint16_t kZipFlagUtf8 = 0x0800;

// An entry's name as UTF-8, decoded as the ZIP format says: the bytes as they are where the
// UTF-8 flag is set, code page 437 otherwise. The bytes below 0x80 are ASCII in both.
std::string decode_entry_name(std::string_view raw, uint16_t flags);

}  // namespace korvane
