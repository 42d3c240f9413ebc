#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "acquire/zip/entry_decoder.h"
#include "acquire/zip/entry_input.h"
#include "support/error.h"
#include "support/shared_library.h"

namespace korvane {

// The decoder of a PPMd entry (method 98: PPMd variant I, revision 1). Its data starts with a
// 2-byte little-endian header: bits 0-3 the model order minus 1, bits 4-11 the model memory in
// MiB minus 1, bits 12-15 the method that restores a full model.
//
// The header is taken from `head`: a model memory larger than kMaxDecoderMemory is refused
// here, "its PPMd model memory (N MiB) is larger than the 192 MiB this tool allows"; an order
// below 2 or a restore method past 2 fails with "damaged PPMd data (…)", a head shorter than
// the header with "compressed data ends early". libarchive then decodes the model, shown this
// one entry and nothing else, up to the stream's end marker. PPMd data carries no check of its
// own: a stream that ends before the entry's data does is the one sign of damage it gives,
// "damaged PPMd data (the stream ends after N of the entry's M bytes)"; other damage shows only
// in the entry's size and CRC-32, which are the caller's to check.
//
// libarchive is loaded for the first PPMd entry; when it is not installed, opening fails with an
// error that says so (see archive_library).
Result<std::unique_ptr<EntryDecoder>> open_ppmd_decoder(const EntryInfo& info,
                                                        std::span<const uint8_t> head,
                                                        EntryInput& input);

// libarchive, which the first PPMd entry loads: the names it is looked for by.
const RuntimeLibrary& archive_library();

}  // namespace korvane
