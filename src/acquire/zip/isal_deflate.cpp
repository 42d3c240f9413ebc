#include "acquire/zip/isal_deflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>
#include <string>

namespace korvane {

struct IsalInflater::State {
  inflate_state isal;
};

IsalInflater::IsalInflater() : state_(std::make_unique<State>()) {
  isal_inflate_init(&state_->isal);
  state_->isal.crc_flag = ISAL_DEFLATE;  // raw Deflate: the ZIP headers carry the checksum
}

IsalInflater::~IsalInflater() = default;

Result<InflateProgress> IsalInflater::inflate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  inflate_state& s = state_->isal;
  if (s.block_state == ISAL_BLOCK_FINISH) return InflateProgress{0, 0, true};
  // ISA-L counts in 32 bits; a longer span is simply taken in part.
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  const uint32_t in_size = static_cast<uint32_t>(std::min(in.size(), kMax));
  const uint32_t out_size = static_cast<uint32_t>(std::min(out.size(), kMax));
  s.next_in = const_cast<uint8_t*>(in.data());  // ISA-L never writes through it
  s.avail_in = in_size;
  s.next_out = out.data();
  s.avail_out = out_size;

  const int r = isal_inflate(&s);
  switch (r) {
    case ISAL_DECOMP_OK:
      break;
    case ISAL_INVALID_BLOCK:
      return Error("invalid block");
    case ISAL_INVALID_SYMBOL:
      return Error("invalid symbol");
    case ISAL_INVALID_LOOKBACK:
      return Error("invalid distance too far back");
    default:
      return Error("ISA-L inflate error " + std::to_string(r));
  }

  InflateProgress progress;
  progress.consumed = in_size - s.avail_in;
  progress.produced = out_size - s.avail_out;
  progress.finished = s.block_state == ISAL_BLOCK_FINISH;
  if (progress.finished) {
    // The bit reader runs up to 8 bytes ahead; whole bytes it holds past the end of the
    // stream were never part of it.
    const size_t unread = static_cast<size_t>(std::max(s.read_in_length, 0)) / 8;
    progress.consumed -= std::min(unread, progress.consumed);
  }
  return progress;
}

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
  return crc32_gzip_refl(crc, bytes.data(), bytes.size());
}

}  // namespace korvane
