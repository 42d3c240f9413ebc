#include "creatures/tuple_matcher.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "creatures/powers_of_ten.h"
#include "support/block64.h"

namespace korvane {

namespace {

inline bool is_digit(char c) { return static_cast<unsigned char>(c) - unsigned{'0'} <= 9; }

// The float literal [-+]?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)? at `q`, defined with the other
// readers of plain text below.
inline bool plain_float(const char*& q, const char* end, RowPatterns::Match* m);

// The outcome of one step of an anchored attempt.
enum class Step { kOk, kFail, kUndecided };

class Attempt {
 public:
  Attempt(std::string_view line, size_t at) : s_(line.data()), n_(line.size()), i_(at) {}

  size_t pos() const { return i_; }
  void set_pos(size_t i) { i_ = i; }

  // S*: ASCII white space; a non-ASCII character might be Unicode white space.
  Step spaces() {
    while (i_ < n_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c >= 0x80) return Step::kUndecided;
      if (!(c == ' ' || (c >= '\t' && c <= '\r'))) break;
      ++i_;
    }
    return Step::kOk;
  }

  // D+: ASCII digits; a non-ASCII character might be another script's digit. Their value
  // is read on the way; once past 4294967295 it only has to stay past it.
  Step digits(std::string_view* group, uint64_t* value) {
    const size_t begin = i_;
    uint64_t v = 0;
    while (i_ < n_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      const unsigned d = c - '0';
      if (d > 9) {
        if (c >= 0x80) return Step::kUndecided;
        break;
      }
      if (v <= UINT32_MAX) v = v * 10 + d;
      ++i_;
    }
    if (i_ == begin) return Step::kFail;
    *group = std::string_view(s_ + begin, i_ - begin);
    *value = v;
    return Step::kOk;
  }

  Step literal(char c) {
    if (i_ < n_ && s_[i_] == c) {
      ++i_;
      return Step::kOk;
    }
    return Step::kFail;
  }

  // S* , S*
  Step comma() {
    Step st = spaces();
    if (st != Step::kOk) return st;
    if ((st = literal(',')) != Step::kOk) return st;
    return spaces();
  }

  // The float literal, groups 4 and 5, as plain_float reads it. What follows it must be white
  // space or ")", which no literal holds, so a literal that stops short of the run of digits,
  // points, signs and exponents around it fails at the next step.
  Step number(RowPatterns::Match* m) {
    const char* q = s_ + i_;
    if (!plain_float(q, s_ + n_, m)) return Step::kFail;
    i_ = static_cast<size_t>(q - s_);
    return Step::kOk;
  }

  // The first "')" that starts at or after i_ and before `limit`.
  size_t find_close(size_t limit) const {
    for (size_t k = i_; k < limit;) {
      const void* q = std::memchr(s_ + k, '\'', limit - k);
      if (q == nullptr) return std::string_view::npos;
      k = static_cast<size_t>(static_cast<const char*>(q) - s_);
      if (k + 1 < n_ && s_[k + 1] == ')') return k;
      ++k;
    }
    return std::string_view::npos;
  }

  size_t find_quote(size_t from) const {
    const void* q = std::memchr(s_ + from, '\'', n_ - from);
    return q == nullptr ? std::string_view::npos
                        : static_cast<size_t>(static_cast<const char*>(q) - s_);
  }

 private:
  const char* s_;
  size_t n_;
  size_t i_;
};

#define KV_TRY(expr)                          \
  do {                                        \
    const Step kv_step = (expr);              \
    if (kv_step != Step::kOk) return kv_step; \
  } while (0)

// \((\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*\)  and the decimal variant, anchored at "(".
template <TupleForm kForm>
Step match_property(std::string_view line, size_t p, RowPatterns::Match* m) {
  Attempt a(line, p + 1);
  KV_TRY(a.digits(&m->group[1], &m->value[1]));
  KV_TRY(a.comma());
  KV_TRY(a.digits(&m->group[2], &m->value[2]));
  KV_TRY(a.comma());
  KV_TRY(a.digits(&m->group[3], &m->value[3]));
  KV_TRY(a.comma());
  if constexpr (kForm == TupleForm::kDecimalProperty) {
    KV_TRY(a.number(m));
  } else {
    KV_TRY(a.digits(&m->group[4], &m->value[4]));
    m->group[5] = {};
  }
  KV_TRY(a.spaces());
  KV_TRY(a.literal(')'));
  m->group[0] = line.substr(p, a.pos() - p);
  m->end = a.pos();
  m->has_values = true;
  return Step::kOk;
}

// \((\d+)\s*,\s*'(.*?)'\s*,\s*(\d+)\s*,\s*'.*?'\) anchored at "(": the lazy name ends at
// the first quote after which the rest matches; the lazy last field at the first "')".
Step match_weenie(std::string_view line, size_t p, RowPatterns::Match* m) {
  Attempt a(line, p + 1);
  KV_TRY(a.digits(&m->group[1], &m->value[1]));
  KV_TRY(a.comma());
  KV_TRY(a.literal('\''));
  const size_t name_begin = a.pos();
  size_t close_limit = line.size();  // no "')" starts at or after this
  for (size_t from = name_begin;;) {
    const size_t quote = a.find_quote(from);
    if (quote == std::string_view::npos) return Step::kFail;
    from = quote + 1;
    a.set_pos(quote + 1);
    Step st = a.comma();
    if (st == Step::kOk) st = a.digits(&m->group[3], &m->value[3]);
    if (st == Step::kOk) st = a.comma();
    if (st == Step::kOk) st = a.literal('\'');
    if (st == Step::kUndecided) return st;
    if (st == Step::kFail) continue;
    if (a.pos() >= close_limit) continue;
    const size_t close = a.find_close(close_limit);
    if (close == std::string_view::npos) {
      close_limit = a.pos();
      continue;
    }
    m->group[2] = line.substr(name_begin, quote - name_begin);
    m->group[4] = m->group[5] = {};
    m->value[2] = m->value[4] = 0;
    m->end = close + 2;
    m->group[0] = line.substr(p, m->end - p);
    m->has_values = true;
    return Step::kOk;
  }
}

#undef KV_TRY

// The number of ASCII digits at the start of the 8 bytes `w` (the first byte in the low bits).
// A byte is a digit when it is below 0x80 and neither below '0' (the subtraction sets its top
// bit) nor above '9' (the addition does). Carries and borrows run only towards later bytes,
// and no digit makes one, so the first non-digit byte is always flagged.
inline unsigned leading_digits(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const uint64_t flags = (w | (w + 0x46 * kOnes) | (w - 0x30 * kOnes)) & (0x80 * kOnes);
  return flags == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(flags)) / 8;
}

// The value of the eight ASCII digits of `w` (the first in the low bits), or of fewer with
// zero bytes in front: their pairs, quartets and halves combined by three multiplications.
inline uint64_t eight_digits_value(uint64_t w) {
  w = ((w & 0x0F0F0F0F0F0F0F0FULL) * 2561) >> 8;
  w = ((w & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
  return ((w & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
}

// The value of the first `n` (1 to 8) bytes of `w`, all ASCII digits.
inline uint64_t digits_value(uint64_t w, unsigned n) {
  // Shifting the digits to the top puts zeros in front of them.
  return eight_digits_value(w << 8 * (8 - n));
}

// Digits as the dump tools write them: ASCII only, read on the way as in Attempt::digits
// (past 4294967295 the value only has to stay past it). Eight bytes at a time where the
// line has them.
inline bool plain_digits(const char*& q, const char* end, std::string_view* group,
                         uint64_t* value) {
  const char* const begin = q;
  uint64_t v = 0;
  if (end - q >= 8) {
    uint64_t w;
    std::memcpy(&w, q, sizeof w);
    const unsigned n = leading_digits(w);
    if (n == 0) return false;
    v = digits_value(w, n);
    q += n;
    if (n < 8) {
      *group = std::string_view(begin, n);
      *value = v;
      return true;
    }
  }
  while (q < end) {
    const unsigned d = static_cast<unsigned char>(*q) - unsigned{'0'};
    if (d > 9) break;
    if (v <= UINT32_MAX) v = v * 10 + d;
    ++q;
  }
  *group = std::string_view(begin, static_cast<size_t>(q - begin));
  *value = v;
  return q != begin;
}

inline size_t skip_digits(const char*& q, const char* end) {
  const char* const begin = q;
  while (end - q >= 8) {
    uint64_t w;
    std::memcpy(&w, q, sizeof w);
    const unsigned n = leading_digits(w);
    q += n;
    if (n < 8) return static_cast<size_t>(q - begin);
  }
  while (q < end && is_digit(*q)) ++q;
  return static_cast<size_t>(q - begin);
}

// The float group [-+]?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)? at `q` (group 4, its exponent
// group 5), moving `q` past it.
inline bool plain_float(const char*& q, const char* end, RowPatterns::Match* m) {
  const char* const begin = q;
  if (q < end && (*q == '+' || *q == '-')) ++q;
  const size_t whole = skip_digits(q, end);
  if (q < end && *q == '.') {
    ++q;
    if (skip_digits(q, end) == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  m->group[5] = {};
  if (q < end && (*q == 'e' || *q == 'E')) {
    const char* const e = q++;
    if (q < end && (*q == '+' || *q == '-')) ++q;
    if (skip_digits(q, end) == 0) return false;
    m->group[5] = std::string_view(e, static_cast<size_t>(q - e));
  }
  m->group[4] = std::string_view(begin, static_cast<size_t>(q - begin));
  m->value[4] = 0;
  return true;
}

// The value of `n` ASCII digits at `q`, with 8 readable bytes at `q` when n <= 8; past
// 4294967295 it only has to stay past it.
inline uint64_t digits_at(const char* q, size_t n) {
  if (n <= 8) {
    uint64_t w;
    std::memcpy(&w, q, sizeof w);
    return digits_value(w, static_cast<unsigned>(n));
  }
  uint64_t v = 0;
  for (size_t i = 0; i < n && v <= UINT32_MAX; ++i) v = v * 10 + static_cast<unsigned>(q[i] - '0');
  return v;
}

// Bit i is set where byte i of the 32 bytes `lo`, `hi` is `c`.
inline uint32_t bytes_equal(__m128i lo, __m128i hi, char c) {
  const __m128i v = _mm_set1_epi8(c);
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, v))) |
         static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, v))) << 16;
}

// Bit i is set where byte i is an ASCII digit.
inline uint32_t ascii_digits(__m128i lo, __m128i hi) {
  return static_cast<uint32_t>(_mm_movemask_epi8(ascii_digit_bytes(lo))) |
         static_cast<uint32_t>(_mm_movemask_epi8(ascii_digit_bytes(hi))) << 16;
}

// Where the fields lie in a tuple that ends within the 32 bytes after its "(" at `q`,
// decided from bit masks of those bytes: the first ")" (no field can hold one), exactly three
// commas before it with a field between each two, and digits in every place before the third
// comma but the commas. Needs 40 readable bytes at `q`, so that the 8-byte reads of the
// numbers stay inside the line. False when the tuple is not of that shape.
struct TupleFrame {
  unsigned c1, c2, c3;  // the commas
  unsigned close;       // the ")"
  uint32_t digits;      // where the 32 bytes hold ASCII digits
};

inline bool tuple_frame(const char* q, const char* end, TupleFrame* f) {
  if (end - q < 40) return false;
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
  const uint32_t closes = bytes_equal(lo, hi, ')');
  if (closes == 0) return false;
  const unsigned close = static_cast<unsigned>(__builtin_ctz(closes));
  uint32_t commas = bytes_equal(lo, hi, ',') & ((uint32_t{1} << close) - 1);
  // Exactly three: take the lowest three bits, and none may remain.
  unsigned at[3];
  for (unsigned& c : at) {
    if (commas == 0) return false;
    c = static_cast<unsigned>(__builtin_ctz(commas));
    commas &= commas - 1;
  }
  if (commas != 0) return false;
  const unsigned c1 = at[0], c2 = at[1], c3 = at[2];
  if (c1 == 0 || c2 == c1 + 1 || c3 == c2 + 1 || close == c3 + 1) return false;
  const uint32_t digits = ascii_digits(lo, hi);
  const uint32_t fields = ((uint32_t{1} << c3) - 1) & ~(uint32_t{1} << c1) & ~(uint32_t{1} << c2);
  if ((fields & ~digits) != 0) return false;
  *f = TupleFrame{c1, c2, c3, close, digits};
  return true;
}

// The value of the `n` (0 to 8) ASCII digits at `q`, with 8 readable bytes there: as
// digits_at, and 0 for no digits, without a branch.
inline uint64_t digits_or_zero(const char* q, unsigned n) {
  uint64_t w;
  std::memcpy(&w, q, sizeof w);
  return eight_digits_value((w << ((64 - 8 * n) & 63)) & (uint64_t{0} - (n != 0)));
}

// The float value of a tuple, [-+]?[0-9]*\.?[0-9]+ without an exponent, between its third
// comma at `c3` and its ")" at `close` (at most 31), told from the bit mask `digits` of the 32
// bytes at `q` without a branch on the line's bytes.
struct FrameDecimal {
  bool literal;  // a sign, digits with at most one point among them, and a digit after it
  bool decimal;  // and plain decimal: at most 8 digits either side of the point, 15 in all
  bool negative;
  unsigned from;             // its first digit or point, past the sign
  unsigned point;            // its point, or `close` when it has none
  unsigned whole, fraction;  // its digits before and after the point
};

inline __attribute__((always_inline)) FrameDecimal frame_decimal(const char* q, unsigned c3,
                                                                 unsigned close, uint32_t digits) {
  FrameDecimal d;
  const char* const text = q + c3 + 1;
  d.negative = text[0] == '-';
  // At most 31, so that the shift below is defined: past `close` the value is no literal.
  d.from = std::min(c3 + 1 + (d.negative || text[0] == '+'), 31u);
  const uint32_t other = ((1u << close) - 1) & ~((1u << d.from) - 1) & ~digits;
  d.point = static_cast<unsigned>(__builtin_ctz(other | 1u << close));
  d.whole = d.point - d.from;
  d.fraction = other != 0 ? close - d.point - 1 : 0;
  d.literal = !((d.from >= close) | ((other & (other - 1)) != 0) |
                ((other != 0) & (q[d.point] != '.')) | ((other != 0) & (d.fraction == 0)));
  d.decimal = d.literal & (d.whole <= 8) & (d.fraction <= 8) & (d.whole + d.fraction <= 15);
  return d;
}

// The digits of a plain decimal that frame_decimal() read, as one integer: the value is that
// over 10^fraction.
inline uint64_t frame_decimal_digits(const char* q, const FrameDecimal& d) {
  return digits_or_zero(q + d.from, d.whole) * kPowersOfTen[d.fraction] +
         digits_or_zero(q + d.point + 1, d.fraction);
}

// match_plain_property for a tuple that tuple_frame() can place (and the integer pattern's
// value all digits). False otherwise: match_plain_property then decides.
template <TupleForm kForm>
bool match_plain_property_wide(std::string_view line, size_t p, RowPatterns::Match* m) {
  const char* const q = line.data() + p + 1;
  TupleFrame f;
  if (!tuple_frame(q, line.data() + line.size(), &f)) return false;
  const auto [c1, c2, c3, close, digits] = f;
  if constexpr (kForm == TupleForm::kDecimalProperty) {
    const char* v = q + c3 + 1;
    if (!plain_float(v, q + close, m) || v != q + close) return false;
  } else {
    const uint32_t value = ((uint32_t{1} << close) - 1) & ~((uint32_t{2} << c3) - 1);
    if ((value & ~digits) != 0) return false;
    m->group[4] = std::string_view(q + c3 + 1, close - c3 - 1);
    m->value[4] = digits_at(q + c3 + 1, close - c3 - 1);
    m->group[5] = {};
  }
  m->group[1] = std::string_view(q, c1);
  m->value[1] = 0;
  m->group[2] = std::string_view(q + c1 + 1, c2 - c1 - 1);
  m->value[2] = digits_at(q + c1 + 1, c2 - c1 - 1);
  m->group[3] = std::string_view(q + c2 + 1, c3 - c2 - 1);
  m->value[3] = digits_at(q + c2 + 1, c3 - c2 - 1);
  m->end = p + 1 + close + 1;
  m->group[0] = line.substr(p, m->end - p);
  m->has_values = true;
  return true;
}

// read_plain_tuple for a tuple that tuple_frame() can place; for the decimal form only
// values without an exponent. False when the tuple is not of that shape.
template <TupleForm kForm>
bool plain_tuple_wide(std::string_view line, size_t p, PlainTuple* t) {
  const char* const q = line.data() + p + 1;
  TupleFrame f;
  if (!tuple_frame(q, line.data() + line.size(), &f)) return false;
  const auto [c1, c2, c3, close, digits] = f;
  const uint32_t value = ((uint32_t{1} << close) - 1) & ~((uint32_t{2} << c3) - 1);
  if constexpr (kForm == TupleForm::kDecimalProperty) {
    const FrameDecimal d = frame_decimal(q, c3, close, digits);
    if (!d.literal) return false;
    t->number = std::string_view(q + c3 + 1, close - c3 - 1);
    t->decimal = d.decimal;
    if (d.decimal) {
      t->negative = d.negative;
      t->fraction = d.fraction;
      t->digits = frame_decimal_digits(q, d);
    }
  } else {
    if ((value & ~digits) != 0) return false;
    t->value = digits_at(q + c3 + 1, close - c3 - 1);
  }
  t->object = digits_at(q + c1 + 1, c2 - c1 - 1);
  t->property = digits_at(q + c2 + 1, c3 - c2 - 1);
  t->end = p + 1 + close + 1;
  return true;
}

// A property tuple in the shape the dump tools write, "(1,2,3,4)" or "(1,2,3,0.5)": no white
// space and nothing but ASCII. When it returns true, `m` holds the pattern's match at `p`, for
// the pattern can match such text in one way only. Anything else (white space, another
// script, no match at all) returns false and is left to match_property.
template <TupleForm kForm>
bool match_plain_property(std::string_view line, size_t p, RowPatterns::Match* m) {
  const char* q = line.data() + p + 1;
  const char* const end = line.data() + line.size();
  // Group 1, the row's own number, is never read: its digits are only skipped.
  const char* const row = q;
  if (skip_digits(q, end) == 0 || q == end || *q != ',') return false;
  m->group[1] = std::string_view(row, static_cast<size_t>(q - row));
  m->value[1] = 0;
  ++q;
  for (int g = 2; g <= 3; ++g) {
    if (!plain_digits(q, end, &m->group[g], &m->value[g])) return false;
    if (q == end || *q != ',') return false;
    ++q;
  }
  if constexpr (kForm == TupleForm::kDecimalProperty) {
    if (!plain_float(q, end, m)) return false;
  } else {
    if (!plain_digits(q, end, &m->group[4], &m->value[4])) return false;
    m->group[5] = {};
  }
  if (q == end || *q != ')') return false;
  ++q;
  m->end = static_cast<size_t>(q - line.data());
  m->group[0] = line.substr(p, m->end - p);
  m->has_values = true;
  return true;
}

// One plain tuple at `start` or right after a comma there, as next_plain_tuples reads each.
template <TupleForm kForm>
inline bool read_plain_tuple(std::string_view line, size_t start, PlainTuple* tuple) {
  const char* const s = line.data();
  const char* const end = s + line.size();
  const char* q = s + start;
  if (end - q >= 2 && q[0] == ',' && q[1] == '(') {
    q += 2;
  } else if (q < end && q[0] == '(') {
    ++q;
  } else {
    return false;
  }
  if (plain_tuple_wide<kForm>(line, static_cast<size_t>(q - 1 - s), tuple)) return true;
  tuple->decimal = false;
  // Group 1, the row's own number, is never read: its digits are only skipped.
  if (skip_digits(q, end) == 0 || q == end || *q != ',') return false;
  ++q;
  std::string_view digits;
  if (!plain_digits(q, end, &digits, &tuple->object) || q == end || *q != ',') return false;
  ++q;
  if (!plain_digits(q, end, &digits, &tuple->property) || q == end || *q != ',') return false;
  ++q;
  if constexpr (kForm == TupleForm::kDecimalProperty) {
    RowPatterns::Match m;
    if (!plain_float(q, end, &m)) return false;
    tuple->number = m.group[4];
  } else if (!plain_digits(q, end, &digits, &tuple->value)) {
    return false;
  }
  if (q == end || *q != ')') return false;
  tuple->end = static_cast<size_t>(q + 1 - s);
  return true;
}

// How much of a line read_plain_run reads in one call, and how long a stretch must be for it to
// be read by two readers at once, each from the start of one half.
constexpr size_t kRunWindow = 4096;
constexpr size_t kRunSplit = 1024;
// How far past the middle of a stretch read_plain_run looks for the start of a tuple.
constexpr size_t kRunSplitSearch = 256;
// A tuple and the comma before it take 10 bytes at least, so a reader writes at most
// (2048 + 256) / 10 + 1 tuples into its half of the kept ones, or 4096 / 10 + 1 into the whole
// when it reads alone: room enough, with the one a reader may write without keeping it.
static_assert((kRunWindow / 2 + kRunSplitSearch) / 10 + 2 <= kPlainRunTuples / 2 &&
              kRunWindow / 10 + 2 <= kPlainRunTuples);

// The value of the `n` (1 to 3) ASCII digits at `q`, with 4 readable bytes there.
inline uint32_t short_digits_at(const char* q, unsigned n) {
  uint32_t w;
  std::memcpy(&w, q, sizeof w);
  w = (w << (8 * (3 - n))) & 0x0F0F0F;  // the digits right-aligned in the low three bytes
  return ((w & 0xF) * 10 + ((w >> 8) & 0xF)) * 10 + (w >> 16);
}

// A float value of at most 8 bytes after its sign, as read_run_tuple reads it: an optional
// minus sign, then digits with at most one point among them and a digit after it.
struct ShortDecimal {
  bool ok;
  bool negative;
  unsigned digits;    // 1 to 8
  unsigned fraction;  // the digits after the point
  uint64_t word;      // the digits, the point taken out, from the low byte on
};

// The value between `from` and the ")" at `close` (at most 31) of the 32 bytes at `q`, whose
// ASCII digits `digits` marks, with 40 readable bytes at `q`. Its digits with the point taken out
// form one integer which, over 10^fraction, is the value read_f64_field gives: at most 8 digits
// make both exact doubles, and one division rounds their quotient correctly. No branch on the
// line's bytes.
inline __attribute__((always_inline)) ShortDecimal short_decimal(const char* q, unsigned from,
                                                                 unsigned close, uint32_t digits) {
  ShortDecimal d;
  from = std::min(from, 31u);
  d.negative = q[from] == '-';
  const unsigned begin = from + d.negative;  // at most 32
  const unsigned body = close - begin;       // the digits and the point; wraps when none
  // The bytes of the body that are not digits; those past 32 bits count as such.
  const uint64_t others =
      (~uint64_t{digits} >> begin) & ((uint64_t{1} << (std::min(body, 63u))) - 1);
  const bool has_point = others != 0;
  const unsigned point = has_point ? static_cast<unsigned>(__builtin_ctzll(others)) : 0;
  const bool point_ok = (point + 1 < body) & (q[begin + std::min(point, 7u)] == '.');
  d.ok = (body - 1 <= 7) & ((others & (others - 1)) == 0) & (point_ok || !has_point);
  uint64_t w;
  std::memcpy(&w, q + begin, sizeof w);
  // The bytes after the point move down over it, so that the digits stand together.
  const uint64_t low = has_point ? (uint64_t{1} << 8 * std::min(point, 7u)) - 1 : ~uint64_t{0};
  d.word = (w & low) | ((w >> 8) & ~low);
  d.digits = std::min(body - has_point, 8u);
  d.fraction = has_point ? std::min(body - 1 - point, 8u) : 0;
  return d;
}

// One of the readers of read_plain_run, over the tuples that start before `limit`.
struct RunCursor {
  size_t pos;  // just past the ")" of the last tuple read
  size_t limit;
  KeptTuple* kept;
  size_t count = 0;
  bool stopped = false;  // before a tuple that is left to next_plain_tuples

  bool active() const { return !stopped && pos < limit; }
};

// Reads the tuple at `c.pos` (or after a comma there) into `c`, or stops `c` before it. The
// 40 bytes after its "(" must be readable. Every test ends in one branch, and only a kept
// tuple's fields are converted: whether a tuple is kept is the one branch that the line's bytes
// decide.
template <TupleForm kForm>
inline __attribute__((always_inline)) void read_run_tuple(const char* s, const KeptProperties& keep,
                                                          RunCursor& c) {
  const char* const p = s + c.pos + (s[c.pos] == ',');
  const char* const q = p + 1;
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
  // Bit 31 stands for "none": a tuple whose ")" is that far is left to next_plain_tuples.
  const unsigned close = static_cast<unsigned>(__builtin_ctz(bytes_equal(lo, hi, ')') | 1u << 31));
  uint32_t commas = bytes_equal(lo, hi, ',');
  const uint32_t digits = ascii_digits(lo, hi);
  unsigned at[3];
  for (unsigned& a : at) {
    a = static_cast<unsigned>(__builtin_ctz(commas | 1u << 31));
    commas &= commas - 1;
  }
  const auto [c1, c2, c3] = at;
  // Digits everywhere before the third comma but at the first two, and at least one in each
  // field (right after "(" and after each comma). The value, between the third comma and the
  // ")", is tested below: a fourth comma there fails it.
  const uint32_t fields = ((1u << c3) - 1) & ~(1u << c1) & ~(1u << c2);
  const uint32_t firsts = 1u | 2u << c1 | 2u << c2;
  const unsigned object_digits = c2 - c1 - 1;
  const unsigned property_digits = c3 - c2 - 1;
  const char* const property_text = q + c2 + 1;
  uint32_t bad = ((fields | firsts) & ~digits) | (*p != '(') | (close == 31) | (c3 >= close) |
                 (object_digits > 8) | (property_digits > 9) |
                 ((property_digits > 1) & (property_text[0] == '0'));
  // Past three digits (and without a leading zero) a property is 1000 or more: never kept.
  const uint32_t property =
      property_digits <= 3 ? short_digits_at(property_text, std::min(property_digits, 3u)) : 0;
  // Non-digits read as up to 15 each: `bad` is set then, and the index is only kept in range.
  const bool wanted = property_digits <= 3 && keep[std::min(property, 999u)];
  KeptTuple& t = c.kept[c.count];
  if constexpr (kForm == TupleForm::kDecimalProperty) {
    // With no ")" in reach (`close` 31), `bad` is set already.
    const ShortDecimal d = short_decimal(q, c3 + 1, close, digits);
    bad |= !d.ok;
    if (bad != 0) {
      c.stopped = true;
      return;
    }
    // Only a kept value is converted.
    if (wanted) {
      const double magnitude =
          static_cast<double>(digits_value(d.word, d.digits)) / kDoublePowersOfTen[d.fraction];
      t.object = static_cast<uint32_t>(digits_at(q + c1 + 1, object_digits));
      t.property = property;
      t.number = d.negative ? -magnitude : magnitude;
      ++c.count;
    }
  } else {
    const unsigned value_digits = close - c3 - 1;
    const uint32_t value = ((1u << close) - 1) & ~((2u << c3) - 1);
    bad |= ((value | 2u << c3) & ~digits) | (value_digits > 9);
    if (bad != 0) {
      c.stopped = true;
      return;
    }
    if (wanted) {
      t.object = static_cast<uint32_t>(digits_at(q + c1 + 1, object_digits));
      t.property = property;
      t.value = static_cast<uint32_t>(digits_at(q + c3 + 1, value_digits));
      ++c.count;
    }
  }
  c.pos = static_cast<size_t>(q - s) + close + 1;
}

// Where a tuple after the one that ends at or after `from` begins, "),(" before `limit`: the
// position of its comma. npos when there is none.
size_t next_tuple_boundary(std::string_view line, size_t from, size_t limit) {
  for (size_t k = from; k < limit;) {
    const void* close = std::memchr(line.data() + k, ')', limit - k);
    if (close == nullptr) break;
    k = static_cast<size_t>(static_cast<const char*>(close) - line.data()) + 1;
    if (k + 1 < line.size() && line[k] == ',' && line[k + 1] == '(') return k;
  }
  return std::string_view::npos;
}

template <TupleForm kForm>
size_t read_run(std::string_view line, size_t start, const KeptProperties& keep, KeptTuple* kept,
                size_t* end) {
  // Every tuple read starts before `limit`, so that the 40 bytes after its "(" are in the line.
  const size_t limit = std::min(start + kRunWindow, line.size() - 42);
  RunCursor first{start, limit, kept};
  // The second reader, when there is one, reads the second half; its tuples count only if
  // the first reader reads every tuple up to where it begins.
  RunCursor second{limit, limit, kept + kPlainRunTuples / 2};
  if (limit - start >= kRunSplit) {
    const size_t middle = start + (limit - start) / 2;
    const size_t split = next_tuple_boundary(line, middle, middle + kRunSplitSearch);
    if (split != std::string_view::npos && split < limit) {
      first.limit = split;
      second.pos = split;
    }
  }
  // The two readers take turns tuple by tuple: each tuple's reading is a chain of dependent
  // steps, and two chains at once keep the core busy where one leaves it waiting.
  const char* const s = line.data();
  for (;;) {
    const bool a = first.active();
    const bool b = second.active();
    if (!a && !b) break;
    if (a) read_run_tuple<kForm>(s, keep, first);
    if (b) read_run_tuple<kForm>(s, keep, second);
  }
  if (first.pos != first.limit || second.pos == first.limit) {
    *end = first.pos;
    return first.count;
  }
  std::memmove(kept + first.count, second.kept, second.count * sizeof(KeptTuple));
  *end = second.pos;
  return first.count + second.count;
}

template <TupleForm kForm>
size_t plain_tuples(std::string_view line, size_t start, PlainTuple* tuples, size_t max) {
  size_t n = 0;
  while (n < max && read_plain_tuple<kForm>(line, start, &tuples[n])) start = tuples[n++].end;
  return n;
}

}  // namespace

size_t next_plain_tuples(TupleForm form, std::string_view line, size_t start, PlainTuple* tuples,
                         size_t max) {
  return form == TupleForm::kDecimalProperty
             ? plain_tuples<TupleForm::kDecimalProperty>(line, start, tuples, max)
             : plain_tuples<TupleForm::kIntegerProperty>(line, start, tuples, max);
}

size_t read_plain_run(TupleForm form, std::string_view line, size_t start,
                      const KeptProperties& keep, KeptTuple* kept, size_t* end) {
  *end = start;
  if (line.size() < 42 || start >= line.size() - 42) return 0;
  return form == TupleForm::kDecimalProperty
             ? read_run<TupleForm::kDecimalProperty>(line, start, keep, kept, end)
             : read_run<TupleForm::kIntegerProperty>(line, start, keep, kept, end);
}

namespace {

// How much of a line read_sparse_run looks at in one call, 64 bytes at a time. Every tuple it
// keeps takes 9 bytes at least, "(1,2,2,3)".
constexpr size_t kSparseBlocks = 64;
constexpr size_t kSparseWindow = kSparseBlocks * 64;
static_assert(kSparseWindow / 9 + 1 <= kPlainRunTuples);

// The bit masks of a stretch, one word per 64 bytes, with a word of zeros after the last so
// that a mask can be read `k` bytes on across the words.
struct StretchMask {
  uint64_t word[kSparseBlocks + 1];

  // Bit i of word w is set where the mask is set k bytes after byte i (0 < k < 64).
  uint64_t ahead(size_t w, unsigned k) const { return (word[w] >> k) | (word[w + 1] << (64 - k)); }

  // Over the first `n` words: set where this mask is set both at a byte and k bytes after it.
  StretchMask and_ahead(unsigned k, size_t n) const {
    StretchMask m;
    for (size_t w = 0; w < n; ++w) m.word[w] = word[w] & ahead(w, k);
    m.word[n] = 0;
    return m;
  }
};

// The value of the `n` (at most 9) ASCII digits at `p`, reading no byte past them.
inline uint32_t nine_digits_value(const char* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + static_cast<uint32_t>(p[i] - '0');
  return v;
}

}  // namespace

size_t read_sparse_run(std::string_view line, size_t start, uint32_t property, KeptTuple* kept,
                       size_t* end) {
  *end = start;
  if (start >= line.size() || property > 999) return 0;
  const size_t blocks = std::min(line.size() - start, kSparseWindow) / 64;
  if (blocks < 2) return 0;
  const char* const base = line.data() + start;
  // The property as the dump tools write it: no leading zero.
  char text[3];
  const unsigned length = property >= 100 ? 3 : property >= 10 ? 2 : 1;
  for (unsigned i = length, v = property; i > 0; --i, v /= 10) {
    text[i - 1] = static_cast<char>('0' + v % 10);
  }

  StretchMask digits, commas, zeros, closes, texts[3];
  size_t n = 0;  // the blocks of digits, commas and parentheses only
  for (; n < blocks; ++n) {
    const Block64 block(base + 64 * n);
    const uint64_t d = block.digits();
    const uint64_t c = block.equal(',');
    const uint64_t close = block.equal(')');
    if ((d | c | close | block.equal('(')) != ~uint64_t{0}) break;
    digits.word[n] = d;
    commas.word[n] = c;
    closes.word[n] = close;
    zeros.word[n] = block.equal('0');
    for (unsigned i = 0; i < length; ++i) texts[i].word[n] = block.equal(text[i]);
  }
  for (StretchMask* m : {&digits, &commas, &zeros, &closes, &texts[0], &texts[1], &texts[2]}) {
    m->word[n] = 0;
  }
  // The stretch ends just past its last ")": every tuple that begins in it ends in it.
  size_t last = n;
  while (last > 0 && closes.word[last - 1] == 0) --last;
  if (last == 0) return 0;
  const size_t stretch =
      64 * (last - 1) + 64 - static_cast<size_t>(__builtin_clzll(closes.word[last - 1]));

  // The bytes of word w that lie in the stretch.
  const auto inside = [&](size_t w) {
    const size_t left = stretch - 64 * w;
    return left >= 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
  };
  // Runs of two, four, eight and ten digits, by where they begin.
  const StretchMask two = digits.and_ahead(1, n);
  const StretchMask eight = two.and_ahead(2, n).and_ahead(4, n);
  for (size_t w = 0; w < last; ++w) {
    if ((eight.word[w] & two.ahead(w, 8) & inside(w)) != 0) return 0;
  }
  size_t count = 0;
  for (size_t w = 0; w < last; ++w) {
    // A comma, the property's digits and a comma; or a comma and a number with a leading zero,
    // which may be the property too.
    uint64_t candidates = commas.word[w] & commas.ahead(w, length + 1);
    for (unsigned i = 0; i < length; ++i) candidates &= texts[i].ahead(w, i + 1);
    candidates |= commas.word[w] & zeros.ahead(w, 1) & digits.ahead(w, 2);
    for (candidates &= inside(w); candidates != 0; candidates &= candidates - 1) {
      // The second comma of a tuple "(" digits "," digits "," property "," digits ")" ?
      const size_t comma = 64 * w + static_cast<size_t>(__builtin_ctzll(candidates));
      size_t third = comma + 1;
      while (third < stretch && is_digit(base[third])) ++third;
      if (third >= stretch || base[third] != ',' ||
          nine_digits_value(base + comma + 1, third - comma - 1) != property) {
        continue;
      }
      size_t object = comma;
      while (object > 0 && is_digit(base[object - 1])) --object;
      if (object == comma || object == 0 || base[object - 1] != ',') continue;
      size_t id = object - 1;
      while (id > 0 && is_digit(base[id - 1])) --id;
      if (id == object - 1 || id == 0 || base[id - 1] != '(') continue;
      const size_t value = third + 1;
      size_t close = value;
      while (close < stretch && is_digit(base[close])) ++close;
      if (close == value || close >= stretch || base[close] != ')') continue;
      // No run of ten digits: each field fits in 32 bits.
      KeptTuple& t = kept[count++];
      t.object = nine_digits_value(base + object, comma - object);
      t.property = property;
      t.value = nine_digits_value(base + value, close - value);
    }
  }
  *end = start + stretch;
  return count;
}

namespace {

template <TupleForm kForm>
FastFind find_tuple(std::string_view line, size_t start, RowPatterns::Match* match,
                    size_t* undecided_from) {
  while (start < line.size()) {
    size_t p;
    // Tuples follow each other as "),(": look at the next two characters before searching.
    if (line[start] == '(') {
      p = start;
    } else if (start + 1 < line.size() && line[start + 1] == '(') {
      p = start + 1;
    } else {
      const void* open = std::memchr(line.data() + start, '(', line.size() - start);
      if (open == nullptr) return FastFind::kNoMatch;
      p = static_cast<size_t>(static_cast<const char*>(open) - line.data());
    }
    Step st;
    if constexpr (kForm == TupleForm::kWeenie) {
      st = match_weenie(line, p, match);
    } else {
      if (match_plain_property_wide<kForm>(line, p, match)) return FastFind::kMatch;
      if (match_plain_property<kForm>(line, p, match)) return FastFind::kMatch;
      st = match_property<kForm>(line, p, match);
    }
    if (st == Step::kOk) return FastFind::kMatch;
    if (st == Step::kUndecided) {
      *undecided_from = p;
      return FastFind::kUndecided;
    }
    start = p + 1;
  }
  return FastFind::kNoMatch;
}

}  // namespace

FastFind fast_find(TupleForm form, std::string_view line, size_t start, RowPatterns::Match* match,
                   size_t* undecided_from) {
  switch (form) {
    case TupleForm::kWeenie:
      return find_tuple<TupleForm::kWeenie>(line, start, match, undecided_from);
    case TupleForm::kDecimalProperty:
      return find_tuple<TupleForm::kDecimalProperty>(line, start, match, undecided_from);
    case TupleForm::kIntegerProperty:
      return find_tuple<TupleForm::kIntegerProperty>(line, start, match, undecided_from);
  }
  return FastFind::kNoMatch;
}

}  // namespace korvane
