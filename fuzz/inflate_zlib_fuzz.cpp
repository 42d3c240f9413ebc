// Differential: zlib compresses the input as a raw Deflate stream (level and strategy from the
// first byte), our inflater decodes it in pieces, and the result must be the input again.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "acquire/zip/inflater.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<uint8_t> compress(std::span<const uint8_t> data, int level, int strategy) {
  z_stream z{};
  check(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) == Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, data.size()) + 16);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  check(deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  const int level = data[0] % 10;
  const int strategy = kStrategies[(data[0] / 10) % 5];
  const std::span<const uint8_t> original(data + 1, size - 1);
  std::vector<uint8_t> stream = compress(original, level, strategy);
  const size_t stream_size = stream.size();
  stream.push_back(0xa5);  // a byte after the end must stay unconsumed

  // Piece sizes from a small generator seeded by the input, 1 to 4096 bytes.
  uint32_t seed = static_cast<uint32_t>(size) * 2654435761u + data[0];
  auto piece = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return size_t{1} + (seed % 4 == 0 ? seed % 4096 : seed % 16);
  };

  korvane::Inflater inflater(korvane::DeflateVariant::kDeflate);
  std::vector<uint8_t> decoded;
  std::vector<uint8_t> out;
  size_t pos = 0;
  for (;;) {
    const size_t offered = std::min(piece(), stream.size() - pos);
    out.resize(piece());
    auto r = inflater.inflate(std::span(stream).subspan(pos, offered), out);
    check(r.ok());
    check(r->consumed <= offered && r->produced <= out.size());
    pos += r->consumed;
    decoded.insert(decoded.end(), out.begin(), out.begin() + r->produced);
    check(decoded.size() <= original.size());
    if (r->finished) break;
    // With room left, a call stops only for want of input, and a whole stream ends.
    if (r->produced < out.size()) check(r->consumed == offered && pos < stream_size);
  }
  check(pos == stream_size);
  check(decoded.size() == original.size() &&
        std::equal(decoded.begin(), decoded.end(), original.begin()));
  return 0;
}
