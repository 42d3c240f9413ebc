// Arbitrary bytes as a raw Deflate and Deflate64 stream. The decoder must end in an error, an
// end of stream or a request for more input: no crash, no hang, and it keeps the call
// contract. Output is taken in small chunks and capped, so that memory stays bounded.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "acquire/zip/inflater.h"

namespace {

constexpr size_t kOutputCap = size_t{16} << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

void run(korvane::DeflateVariant variant, std::span<const uint8_t> in, size_t in_piece,
         size_t out_piece) {
  korvane::Inflater inflater(variant);
  std::vector<uint8_t> out(out_piece);
  size_t pos = 0;
  size_t total = 0;
  while (total < kOutputCap) {
    const size_t offered = std::min(in_piece, in.size() - pos);
    auto r = inflater.inflate(in.subspan(pos, offered), out);
    if (!r.ok()) return;
    check(r->consumed <= offered && r->produced <= out.size());
    pos += r->consumed;
    total += r->produced;
    if (r->finished) return;
    // With room left, a call stops only for want of input.
    if (r->produced < out.size()) {
      check(r->consumed == offered);
      if (pos == in.size()) return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece sizes; the rest is the stream.
  const size_t in_piece = size_t{1} << (data[0] & 0x0f);
  const size_t out_piece = 1 + (size_t{1} << (data[0] >> 4)) * 37;
  const std::span<const uint8_t> stream(data + 1, size - 1);
  run(korvane::DeflateVariant::kDeflate, stream, in_piece, out_piece);
  run(korvane::DeflateVariant::kDeflate64, stream, in_piece, out_piece);
  return 0;
}
