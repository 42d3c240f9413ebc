#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace korvane {

// 0xFF in each byte of `x` that is an ASCII digit: byte - '0', unsigned, at most 9.
inline __m128i ascii_digit_bytes(__m128i x) {
  const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
  return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
}

// 64 bytes seen through SSE2, each question answered as a mask with bit i for byte i.
class Block64 {
 public:
  explicit Block64(const char* p) {
    const auto* v = reinterpret_cast<const __m128i*>(p);
    for (int i = 0; i < 4; ++i) x_[i] = _mm_loadu_si128(v + i);
  }

  // Whether the block holds no line feed, no back-quote and nothing but ASCII: what most
  // blocks of a dump are, told with one mask instead of three.
  bool plain() const {
    const __m128i lf = _mm_set1_epi8('\n'), tick = _mm_set1_epi8('`');
    __m128i any = _mm_setzero_si128();
    for (const __m128i& x : x_) {
      any = _mm_or_si128(any, _mm_or_si128(x, _mm_or_si128(_mm_cmpeq_epi8(x, lf),
                                                           _mm_cmpeq_epi8(x, tick))));
    }
    return _mm_movemask_epi8(any) == 0;
  }
  uint64_t high() const { return mask([](__m128i x) { return x; }); }
  uint64_t digits() const { return mask(ascii_digit_bytes); }
  uint64_t equal(char c) const {
    const __m128i k = _mm_set1_epi8(c);
    return mask([&](__m128i x) { return _mm_cmpeq_epi8(x, k); });
  }
  // 0x80 to 0xBF, the bytes that continue a sequence (as signed bytes: below -64).
  uint64_t continuation() const {
    const __m128i k = _mm_set1_epi8(-64);
    return mask([&](__m128i x) { return _mm_cmplt_epi8(x, k); });
  }
  // 0xC2 to 0xDF, the bytes that begin a well-formed two-byte sequence (-62 to -33).
  uint64_t two_byte_lead() const {
    const __m128i lo = _mm_set1_epi8(-63), hi = _mm_set1_epi8(-32);
    return mask([&](__m128i x) {
      return _mm_and_si128(_mm_cmpgt_epi8(x, lo), _mm_cmplt_epi8(x, hi));
    });
  }

 private:
  template <typename F>
  uint64_t mask(F f) const {
    uint64_t m = 0;
    for (int i = 0; i < 4; ++i) {
      m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(f(x_[i])))) << (16 * i);
    }
    return m;
  }

  __m128i x_[4];
};

}  // namespace korvane
