#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "acquire/zip/entry_decoder.h"
#include "acquire/zip/entry_input.h"
#include "support/error.h"

namespace korvane {

// The decoder of a BZIP2 entry (method 12): one bzip2 stream, through libbz2 in its normal
// mode, whose memory is fixed by the format (about 3.6 MB for 900 KB blocks). Data after the
// end of the stream is left unread. Errors read "damaged bzip2 data (…)".
Result<std::unique_ptr<EntryDecoder>> open_bzip2_decoder(const EntryInfo& info,
                                                         std::span<const uint8_t> head,
                                                         EntryInput& input);

}  // namespace korvane
