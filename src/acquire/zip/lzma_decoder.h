#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "acquire/zip/entry_decoder.h"
#include "acquire/zip/entry_input.h"
#include "support/error.h"

namespace korvane {

// The decoder of an LZMA entry (method 14). Its data starts with a 9-byte header: two bytes of
// encoder version, the size of the properties (2 bytes, little-endian, always 5) and the
// properties (the lc/lp/pb byte and the dictionary size, 32-bit little-endian). A raw LZMA
// stream follows; it ends with an end marker when general-purpose bit 1 is set, and after
// `info.uncompressed_size` bytes otherwise (an end marker may still follow them).
//
// The header is taken from `head`: a dictionary larger than kMaxDecoderMemory is refused here,
// "its LZMA dictionary (4096 MiB) is larger than the 192 MiB this tool allows"; a header that
// is not one fails with "damaged LZMA data (…)", a head shorter than it with "compressed data
// ends early". liblzma holds the header to the same bound as its memory limit, also here, so
// nothing larger is ever allocated: "its LZMA data needs N MiB of memory, more than the 192 MiB
// this tool allows" (a dictionary at the bound, with the tables beside it).
Result<std::unique_ptr<EntryDecoder>> open_lzma_decoder(const EntryInfo& info,
                                                        std::span<const uint8_t> head,
                                                        EntryInput& input);

// The decoder of an XZ entry (method 95): one .xz stream, whose blocks may use any filters that
// liblzma knows; data after the end of the stream is left unread.
//
// The stream header and the first block header are read from `head` when they are there: an
// LZMA2 dictionary larger than kMaxDecoderMemory is refused here, "its XZ dictionary (N MiB)
// is larger than the 192 MiB this tool allows", and filters that need more memory than that
// in all, "its XZ data needs N MiB of memory, more than the 192 MiB this tool allows". Damage
// in these headers is left for the decoder to report. Later blocks are held to the same bound
// by liblzma's memory limit, with the second wording. Errors read "damaged XZ data (…)".
Result<std::unique_ptr<EntryDecoder>> open_xz_decoder(const EntryInfo& info,
                                                      std::span<const uint8_t> head,
                                                      EntryInput& input);

}  // namespace korvane
