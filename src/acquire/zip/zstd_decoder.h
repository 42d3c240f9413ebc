#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "acquire/zip/entry_decoder.h"
#include "acquire/zip/entry_input.h"
#include "support/error.h"

namespace korvane {

// The decoder of a Zstandard entry (method 93): one or more frames in a row, skippable frames
// included, up to the end of the entry's data. Each frame's window is held to
// kMaxDecoderMemory: the first frame found in `head` is checked here, every frame again where
// it starts, and libzstd itself refuses any larger window. A refusal reads "its Zstandard
// window (N MiB) is larger than the 192 MiB this tool allows" (without the size in the rare
// case that only libzstd saw the frame's header). Errors read "damaged Zstandard data (…)".
Result<std::unique_ptr<EntryDecoder>> open_zstd_decoder(const EntryInfo& info,
                                                        std::span<const uint8_t> head,
                                                        EntryInput& input);

}  // namespace korvane
