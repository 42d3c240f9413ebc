#include "support/utf8.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Length of the well-formed sequence at p (1 to 4), or 0 when it is ill-formed. `*valid`
// receives how many bytes form the longest prefix of a possibly well-formed sequence, which
// is what one replacement character stands for.
size_t decode_length(const unsigned char* p, const unsigned char* end, size_t* valid) {
  const unsigned char b0 = p[0];
  *valid = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  size_t i = 1;
  for (; i < need; ++i) {
    if (p + i >= end) return 0;
    const unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    *valid = i + 1;
  }
  return need;
}

// The code point of the well-formed sequence of `n` bytes at p when it is a C0 control, DEL or
// a C1 control (U+0080 to U+009F, bytes C2 80 to C2 9F); otherwise -1.
int control_character(const unsigned char* p, size_t n) {
  if (n == 1 && (p[0] < 0x20 || p[0] == 0x7F)) return p[0];
  if (n == 2 && p[0] == 0xC2 && p[1] < 0xA0) return p[1];
  return -1;
}

}  // namespace

size_t utf8_sequence_length(const char* p, const char* end) {
  size_t valid;
  return decode_length(reinterpret_cast<const unsigned char*>(p),
                       reinterpret_cast<const unsigned char*>(end), &valid);
}

bool is_valid_utf8(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = p + text.size();
  while (p < end) {
    // Skip ASCII 64 bytes at a time (dumps are almost entirely ASCII), then go straight to
    // the first byte that is not.
#if defined(__SSE2__)
    while (end - p >= 64) {
      const auto* v = reinterpret_cast<const __m128i*>(p);
      const __m128i a = _mm_loadu_si128(v), b = _mm_loadu_si128(v + 1);
      const __m128i c = _mm_loadu_si128(v + 2), d = _mm_loadu_si128(v + 3);
      if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) {
        p += 64;
        continue;
      }
      const uint64_t high =
          static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(a))) |
          static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(b))) << 16 |
          static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(c))) << 32 |
          static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(d))) << 48;
      p += __builtin_ctzll(high);
      break;
    }
#endif
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, sizeof w);
      if (w & kHighBits) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t valid;
    const size_t n = decode_length(p, end, &valid);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string display_form(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto end = p + bytes.size();
  while (p < end) {
    size_t valid;
    const size_t n = decode_length(p, end, &valid);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      p += valid;
    } else if (const int control = control_character(p, n); control >= 0) {
      // A terminal would act on it: shown as an escape instead.
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[control >> 4];
      out += kHex[control & 0xF];
      p += n;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

}  // namespace korvane
