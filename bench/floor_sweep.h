#pragma once

// The scan's floor: one SSE2 pass over a block that counts the bytes that are not ASCII, the
// line feeds and the back-quotes, the test that every byte of a line that is not a statement
// goes through. Shared by the benchmarks that set a figure beside it.

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace korvane::bench {

struct SweepCounts {
  uint64_t high = 0;
  uint64_t line_feeds = 0;
  uint64_t ticks = 0;
};

// Counts with byte-wide SSE2 counters: each compare gives -1 where it holds, subtracted from
// a counter per byte, and the counters are summed into the totals (_mm_sad_epu8) before any
// can pass 255. No popcount, which x86-64's baseline lacks and would make a library call.
inline void floor_sweep(const char* p, size_t n, SweepCounts& c) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i tick = _mm_set1_epi8('`');
  const auto total = [&](__m128i counter) {
    const __m128i sums = _mm_sad_epu8(counter, zero);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  };
  size_t i = 0;
  while (i + 64 <= n) {
    __m128i high = zero, line_feeds = zero, ticks = zero;
    // A counter takes 4 bytes a round: at most 63 rounds before it could pass 255.
    const size_t stop = i + std::min<size_t>((n - i) / 64, 63) * 64;
    for (; i < stop; i += 64) {
      for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i) + k);
        high = _mm_sub_epi8(high, _mm_cmplt_epi8(v, zero));
        line_feeds = _mm_sub_epi8(line_feeds, _mm_cmpeq_epi8(v, lf));
        ticks = _mm_sub_epi8(ticks, _mm_cmpeq_epi8(v, tick));
      }
    }
    c.high += total(high);
    c.line_feeds += total(line_feeds);
    c.ticks += total(ticks);
  }
  for (; i < n; ++i) {
    c.high += static_cast<unsigned char>(p[i]) >> 7;
    c.line_feeds += p[i] == '\n';
    c.ticks += p[i] == '`';
  }
}

}  // namespace korvane::bench
