#include "acquire/zip/inflater.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "support/bit_reader.h"

namespace korvane {

namespace {

// Decoding tables are arrays of 32-bit entries indexed by the next input bits (Deflate stores
// Huffman codes most-significant-bit first, so the index is the bit-reversed code). Codes no
// longer than the root width are replicated over every index that starts with them; longer
// codes go through a link to a subtable indexed by the bits that follow the root bits.
//
// Entry layout:
//   bits 0-7    bits to drop: code length plus extra bits (for a link: the root width)
//   bits 8-11   code length (for a link: the subtable's index width)
//   bit 12      literal byte
//   bit 13      escape: a link, end of block or an invalid code
//   bit 14      link to a subtable
//   bit 15      end of block
//   bits 16-31  literal byte, base length, base distance, symbol or subtable start
// The extra bits of a length or distance are then (bits & mask(drop)) >> code length.
constexpr uint32_t kDropMask = 0xff;
constexpr unsigned kCodeLengthShift = 8;
constexpr uint32_t kLiteral = 1u << 12;
constexpr uint32_t kEscape = 1u << 13;
constexpr uint32_t kLink = 1u << 14;
constexpr uint32_t kEndOfBlock = 1u << 15;
constexpr unsigned kValueShift = 16;

// An index that no code reaches (only in the incomplete codes allowed below); it reads as an
// invalid code as soon as one bit is there.
constexpr uint32_t kUnusedEntry = kEscape | 1 | (1 << kCodeLengthShift);

constexpr unsigned entry_drop(uint32_t e) { return e & kDropMask; }
constexpr unsigned entry_code_length(uint32_t e) { return (e >> kCodeLengthShift) & 0xf; }
constexpr uint32_t entry_value(uint32_t e) { return e >> kValueShift; }
constexpr uint32_t entry_extra(uint32_t e, uint64_t bits) {
  return static_cast<uint32_t>((bits & BitReader::mask(entry_drop(e))) >> entry_code_length(e));
}

constexpr unsigned kMaxCodeLength = 15;
constexpr unsigned kLitlenRootBits = 11;
constexpr unsigned kDistRootBits = 8;
constexpr unsigned kPrecodeBits = 7;
constexpr unsigned kNumLitlenSymbols = 288;
constexpr unsigned kNumDistSymbols = 32;
constexpr unsigned kNumPrecodeSymbols = 19;
constexpr unsigned kEndOfBlockSymbol = 256;

// Table capacities: the root table plus, at most, one subtable of the largest size per code
// longer than the root width.
constexpr size_t kLitlenTableSize =
    (size_t{1} << kLitlenRootBits) +
    kNumLitlenSymbols * (size_t{1} << (kMaxCodeLength - kLitlenRootBits));
constexpr size_t kDistTableSize = (size_t{1} << kDistRootBits) +
                                  kNumDistSymbols * (size_t{1} << (kMaxCodeLength - kDistRootBits));
constexpr size_t kPrecodeTableSize = size_t{1} << kPrecodeBits;

constexpr size_t kWindowSize = size_t{1} << 16;

constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                  15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<uint8_t, 32> kDistExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<uint8_t, kNumPrecodeSymbols> kPrecodeOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr uint32_t make_template(uint32_t value, uint32_t flags, unsigned extra) {
  return (value << kValueShift) | flags | extra;
}

enum class CodeKind { kPrecode, kLitlen, kDist };

// Fills `table` for the code given by `lens` (one length per symbol, 0 = unused) and returns
// false when the lengths do not make a usable prefix code: over-subscribed, or incomplete
// beyond the two cases Deflate encoders produce (a literal/length or distance code of a single
// one-bit code, and a distance code with no codes at all).
bool build_table(const uint8_t* lens, unsigned num_symbols, const uint32_t* templates,
                 unsigned root_bits, CodeKind kind, uint32_t* table, size_t capacity) {
  std::array<unsigned, kMaxCodeLength + 1> count{};
  for (unsigned s = 0; s < num_symbols; ++s) count[lens[s]]++;
  count[0] = 0;

  int left = 1;
  unsigned max_length = 0;
  for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
    left = left * 2 - static_cast<int>(count[len]);
    if (left < 0) return false;
    if (count[len] != 0) max_length = len;
  }
  if (left > 0) {
    bool allowed = kind != CodeKind::kPrecode &&
                   (max_length == 1 || (max_length == 0 && kind == CodeKind::kDist));
    if (!allowed) return false;
  }

  std::array<uint16_t, kMaxCodeLength + 2> offsets{};
  for (unsigned len = 1; len <= kMaxCodeLength; ++len) offsets[len + 1] = offsets[len] + count[len];
  std::array<uint16_t, kNumLitlenSymbols> sorted{};
  for (unsigned s = 0; s < num_symbols; ++s) {
    if (lens[s] != 0) sorted[offsets[lens[s]]++] = static_cast<uint16_t>(s);
  }
  const unsigned num_codes = offsets[kMaxCodeLength + 1];

  const size_t root_size = size_t{1} << root_bits;
  std::fill(table, table + root_size, kUnusedEntry);
  size_t used = root_size;

  uint32_t code = 0;  // canonical code, most significant bit first
  size_t sub_start = 0;
  unsigned sub_bits = 0;
  uint32_t sub_prefix = UINT32_MAX;
  for (unsigned i = 0; i < num_codes; ++i) {
    const unsigned sym = sorted[i];
    const unsigned len = lens[sym];
    uint32_t reversed = 0;
    for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1) << (len - 1 - b);

    if (len <= root_bits) {
      const uint32_t e = templates[sym] + len + (len << kCodeLengthShift);
      for (size_t idx = reversed; idx < root_size; idx += size_t{1} << len) table[idx] = e;
    } else {
      const uint32_t prefix = reversed & static_cast<uint32_t>(root_size - 1);
      if (prefix != sub_prefix) {
        // The subtable is as wide as the remaining codes under this prefix need to fill it.
        sub_prefix = prefix;
        sub_bits = len - root_bits;
        int room = 1 << sub_bits;
        while (sub_bits + root_bits < max_length) {
          room -= static_cast<int>(count[sub_bits + root_bits]);
          if (room <= 0) break;
          sub_bits++;
          room <<= 1;
        }
        sub_start = used;
        if (capacity - used < (size_t{1} << sub_bits)) return false;
        used += size_t{1} << sub_bits;
        std::fill(table + sub_start, table + used, kUnusedEntry);
        table[prefix] = kEscape | kLink | root_bits | (sub_bits << kCodeLengthShift) |
                        static_cast<uint32_t>(sub_start << kValueShift);
      }
      const unsigned sub_len = len - root_bits;
      const uint32_t e = templates[sym] + sub_len + (sub_len << kCodeLengthShift);
      for (size_t idx = reversed >> root_bits; idx < (size_t{1} << sub_bits);
           idx += size_t{1} << sub_len) {
        table[sub_start + idx] = e;
      }
    }

    count[len]--;
    code++;
    if (i + 1 < num_codes) code <<= lens[sorted[i + 1]] - len;
  }
  return true;
}

enum class Mode {
  kBlockHeader,
  kStoredLengths,
  kStoredCopy,
  kTableSizes,
  kPrecodeLengths,
  kCodeLengths,
  kLitlen,
  kDistance,
  kCopy,
  kDone,
  kFailed,
};

// Where a call writes: the caller's span and the position reached in it.
struct Output {
  uint8_t* begin;
  uint8_t* pos;
  uint8_t* end;
  size_t room() const { return static_cast<size_t>(end - pos); }
  size_t written() const { return static_cast<size_t>(pos - begin); }
};

// A decoded code: its entry, after `prefix` root bits when it came from a subtable.
struct Decoded {
  uint32_t entry;
  unsigned prefix;
};

}  // namespace

struct Inflater::State {
  explicit State(DeflateVariant v);

  const char* run(Output& out);
  const char* fast_loop(Output& out);
  bool decode(const uint32_t* table, unsigned root_bits, Decoded& d);
  void copy_match(Output& out, size_t length, size_t distance);
  void update_window(const Output& out);

  DeflateVariant variant;
  Mode mode = Mode::kBlockHeader;
  bool final_block = false;
  std::string error;
  BitReader in;

  // The last window_size bytes of output from earlier calls, a ring that ends at window_next.
  std::array<uint8_t, kWindowSize> window;
  size_t window_size;
  size_t window_have = 0;
  size_t window_next = 0;

  size_t stored_left = 0;
  unsigned num_litlen = 0;
  unsigned num_dist = 0;
  unsigned num_precode = 0;
  unsigned have = 0;
  std::array<uint8_t, kNumLitlenSymbols + kNumDistSymbols> lens{};
  size_t length = 0;
  size_t distance = 0;

  std::array<uint32_t, kNumLitlenSymbols> litlen_templates;
  std::array<uint32_t, kNumDistSymbols> dist_templates;
  std::array<uint32_t, kNumPrecodeSymbols> precode_templates;

  const uint32_t* litlen = nullptr;
  const uint32_t* dist = nullptr;
  std::array<uint32_t, kLitlenTableSize> dynamic_litlen;
  std::array<uint32_t, kDistTableSize> dynamic_dist;
  std::array<uint32_t, size_t{1} << kLitlenRootBits> fixed_litlen;
  std::array<uint32_t, size_t{1} << kDistRootBits> fixed_dist;
  std::array<uint32_t, kPrecodeTableSize> precode;
};

Inflater::State::State(DeflateVariant v)
    : variant(v), window_size(v == DeflateVariant::kDeflate64 ? kWindowSize : kWindowSize / 2) {
  const bool is64 = v == DeflateVariant::kDeflate64;
  for (unsigned s = 0; s < 256; ++s) litlen_templates[s] = make_template(s, kLiteral, 0);
  litlen_templates[kEndOfBlockSymbol] = make_template(0, kEscape | kEndOfBlock, 0);
  for (unsigned s = 257; s < 286; ++s) {
    litlen_templates[s] = make_template(kLengthBase[s - 257], 0, kLengthExtra[s - 257]);
  }
  if (is64) litlen_templates[285] = make_template(3, 0, 16);
  litlen_templates[286] = litlen_templates[287] = make_template(0, kEscape, 0);
  for (unsigned s = 0; s < kNumDistSymbols; ++s) {
    dist_templates[s] = make_template(kDistBase[s], 0, kDistExtra[s]);
  }
  if (!is64) dist_templates[30] = dist_templates[31] = make_template(0, kEscape, 0);
  for (unsigned s = 0; s < kNumPrecodeSymbols; ++s) {
    unsigned extra = s == 16 ? 2 : s == 17 ? 3 : s == 18 ? 7 : 0;
    precode_templates[s] = make_template(s, 0, extra);
  }

  // The fixed codes of RFC 1951 section 3.2.6; all codes fit the root tables.
  std::array<uint8_t, kNumLitlenSymbols> fixed_lens;
  std::fill(fixed_lens.begin(), fixed_lens.begin() + 144, 8);
  std::fill(fixed_lens.begin() + 144, fixed_lens.begin() + 256, 9);
  std::fill(fixed_lens.begin() + 256, fixed_lens.begin() + 280, 7);
  std::fill(fixed_lens.begin() + 280, fixed_lens.end(), 8);
  build_table(fixed_lens.data(), kNumLitlenSymbols, litlen_templates.data(), kLitlenRootBits,
              CodeKind::kLitlen, fixed_litlen.data(), fixed_litlen.size());
  std::fill(fixed_lens.begin(), fixed_lens.begin() + kNumDistSymbols, 5);
  build_table(fixed_lens.data(), kNumDistSymbols, dist_templates.data(), kDistRootBits,
              CodeKind::kDist, fixed_dist.data(), fixed_dist.size());
}

// Finds the next code without consuming it; false when the input runs out first. Bytes are
// pulled one at a time, only while the code is not complete.
bool Inflater::State::decode(const uint32_t* table, unsigned root_bits, Decoded& d) {
  for (;;) {
    uint32_t e = table[in.peek(root_bits)];
    if ((e & kLink) == 0) {
      if (entry_code_length(e) <= in.count()) {
        d = {e, 0};
        return true;
      }
    } else if (in.count() >= root_bits) {
      const uint32_t sub = table[entry_value(e) + ((in.bits() >> root_bits) &
                                                   BitReader::mask(entry_code_length(e)))];
      if (root_bits + entry_code_length(sub) <= in.count()) {
        d = {sub, root_bits};
        return true;
      }
    }
    if (!in.pull_byte()) return false;
  }
}

void Inflater::State::copy_match(Output& out, size_t n, size_t dist) {
  const size_t written = out.written();
  if (dist > written) {
    // The start of the match lies in the window, before this call's output.
    const size_t back = dist - written;
    size_t from = (window_next + window_size - back) & (window_size - 1);
    size_t k = std::min(n, back);
    n -= k;
    while (k > 0) {
      const size_t run = std::min(k, window_size - from);
      std::memcpy(out.pos, window.data() + from, run);
      out.pos += run;
      k -= run;
      from = 0;
    }
    if (n == 0) return;
  }
  const uint8_t* src = out.pos - dist;
  if (dist >= n) {
    std::memcpy(out.pos, src, n);
    out.pos += n;
  } else {
    for (size_t i = 0; i < n; ++i) *out.pos++ = *src++;
  }
}

void Inflater::State::update_window(const Output& out) {
  const size_t n = out.written();
  if (n >= window_size) {
    std::memcpy(window.data(), out.pos - window_size, window_size);
    window_next = 0;
    window_have = window_size;
    return;
  }
  const uint8_t* src = out.begin;
  size_t k = n;
  while (k > 0) {
    const size_t run = std::min(k, window_size - window_next);
    std::memcpy(window.data() + window_next, src, run);
    src += run;
    k -= run;
    window_next = (window_next + run) & (window_size - 1);
  }
  window_have = std::min(window_have + n, window_size);
}

// The fast path: while at least kFastInput bytes of input and kFastOutput bytes of room are
// left, one literal/length/distance step can neither run out of input nor of room (except for
// Deflate64's long matches, which are handed to the careful path).
constexpr size_t kFastInput = 16;
constexpr size_t kFastOutput = 2 + 258;

const char* Inflater::State::fast_loop(Output& o) {
  // Work on local copies: stores through the output pointer could otherwise alias them.
  BitReader br = in;
  uint8_t* out = o.pos;
  uint8_t* const out_begin = o.begin;
  uint8_t* const out_end = o.end;
  const uint32_t* const ll = litlen;
  const uint32_t* const dt = dist;
  const char* failure = nullptr;
  constexpr uint64_t kLitlenMask = BitReader::mask(kLitlenRootBits);
  constexpr uint64_t kDistMask = BitReader::mask(kDistRootBits);

  while (br.input_left() >= kFastInput && static_cast<size_t>(out_end - out) >= kFastOutput) {
    br.refill_fast();  // at least 56 bits: two codes of up to 15 bits and a length's 31 bits
    uint32_t e = ll[br.bits() & kLitlenMask];
    if (e & kLiteral) {
      br.drop(entry_drop(e));
      *out++ = static_cast<uint8_t>(entry_value(e));
      e = ll[br.bits() & kLitlenMask];
      if (e & kLiteral) {
        br.drop(entry_drop(e));
        *out++ = static_cast<uint8_t>(entry_value(e));
        continue;
      }
    }
    if (e & kEscape) {
      if (e & kLink) {
        br.drop(kLitlenRootBits);
        e = ll[entry_value(e) + (br.bits() & BitReader::mask(entry_code_length(e)))];
        if (e & kLiteral) {
          br.drop(entry_drop(e));
          *out++ = static_cast<uint8_t>(entry_value(e));
          continue;
        }
      }
      if (e & kEscape) {
        if (e & kEndOfBlock) {
          br.drop(entry_drop(e));
          mode = final_block ? Mode::kDone : Mode::kBlockHeader;
        } else {
          failure = "invalid literal/length code";
        }
        break;
      }
    }
    const size_t len = entry_value(e) + entry_extra(e, br.bits());
    br.drop(entry_drop(e));

    br.refill_fast();
    e = dt[br.bits() & kDistMask];
    if (e & kLink) {
      br.drop(kDistRootBits);
      e = dt[entry_value(e) + (br.bits() & BitReader::mask(entry_code_length(e)))];
    }
    if (e & kEscape) {
      failure = "invalid distance code";
      break;
    }
    const size_t d = entry_value(e) + entry_extra(e, br.bits());
    br.drop(entry_drop(e));

    const size_t written = static_cast<size_t>(out - out_begin);
    if (d > written + window_have) {
      failure = "invalid distance too far back";
      break;
    }
    const size_t room = static_cast<size_t>(out_end - out);
    if (len > room) {
      length = len;
      distance = d;
      mode = Mode::kCopy;
      break;
    }
    if (d > written) {
      Output part{out_begin, out, out_end};
      copy_match(part, len, d);
      out = part.pos;
      continue;
    }
    const uint8_t* src = out - d;
    uint8_t* const stop = out + len;
    if (d >= 16 && room - len >= 16) {
      // 16-byte pieces; the last one may spill up to 15 bytes past the match, inside `out`.
      do {
        std::memcpy(out, src, 16);
        out += 16;
        src += 16;
      } while (out < stop);
    } else if (d >= 8 && room - len >= 8) {
      do {
        std::memcpy(out, src, 8);
        out += 8;
        src += 8;
      } while (out < stop);
    } else if (d == 1) {
      std::memset(out, *src, len);
    } else {
      while (out < stop) *out++ = *src++;
    }
    out = stop;
  }

  br.give_back_whole_bytes();
  in = br;
  o.pos = out;
  return failure;
}

// The careful path: each step takes exactly the bits it needs and stops, with nothing
// consumed, where the input runs out or the output is full.
const char* Inflater::State::run(Output& out) {
  for (;;) {
    switch (mode) {
      case Mode::kBlockHeader: {
        if (!in.ensure(3)) return nullptr;
        final_block = in.take(1) != 0;
        switch (in.take(2)) {
          case 0:
            in.align_to_byte();
            mode = Mode::kStoredLengths;
            break;
          case 1:
            litlen = fixed_litlen.data();
            dist = fixed_dist.data();
            mode = Mode::kLitlen;
            break;
          case 2:
            mode = Mode::kTableSizes;
            break;
          default:
            return "invalid block type";
        }
        break;
      }

      case Mode::kStoredLengths: {
        if (!in.ensure(32)) return nullptr;
        const uint64_t len = in.take(16);
        const uint64_t nlen = in.take(16);
        if (len != (~nlen & 0xffff)) return "invalid stored block lengths";
        stored_left = len;
        mode = Mode::kStoredCopy;
        break;
      }

      case Mode::kStoredCopy: {
        // The bit buffer is empty here: the lengths ended on a byte boundary.
        const size_t n = std::min({stored_left, in.input_left(), out.room()});
        if (n != 0) {
          std::memcpy(out.pos, in.next(), n);
          out.pos += n;
          in.skip_bytes(n);
          stored_left -= n;
        }
        if (stored_left != 0) return nullptr;
        mode = final_block ? Mode::kDone : Mode::kBlockHeader;
        break;
      }

      case Mode::kTableSizes: {
        if (!in.ensure(14)) return nullptr;
        num_litlen = static_cast<unsigned>(in.take(5)) + 257;
        num_dist = static_cast<unsigned>(in.take(5)) + 1;
        num_precode = static_cast<unsigned>(in.take(4)) + 4;
        const unsigned max_dist = variant == DeflateVariant::kDeflate64 ? 32 : 30;
        if (num_litlen > 286 || num_dist > max_dist) return "too many length or distance symbols";
        have = 0;
        mode = Mode::kPrecodeLengths;
        break;
      }

      case Mode::kPrecodeLengths: {
        while (have < num_precode) {
          if (!in.ensure(3)) return nullptr;
          lens[kPrecodeOrder[have++]] = static_cast<uint8_t>(in.take(3));
        }
        while (have < kNumPrecodeSymbols) lens[kPrecodeOrder[have++]] = 0;
        if (!build_table(lens.data(), kNumPrecodeSymbols, precode_templates.data(), kPrecodeBits,
                         CodeKind::kPrecode, precode.data(), precode.size())) {
          return "invalid code lengths set";
        }
        have = 0;
        mode = Mode::kCodeLengths;
        break;
      }

      case Mode::kCodeLengths: {
        const unsigned total = num_litlen + num_dist;
        while (have < total) {
          Decoded d;
          if (!decode(precode.data(), kPrecodeBits, d)) return nullptr;
          if (!in.ensure(entry_drop(d.entry))) return nullptr;
          const unsigned sym = entry_value(d.entry);
          const unsigned extra = entry_extra(d.entry, in.bits());
          if (sym < 16) {
            in.drop(entry_drop(d.entry));
            lens[have++] = static_cast<uint8_t>(sym);
            continue;
          }
          uint8_t value = 0;
          unsigned repeat;
          if (sym == 16) {
            if (have == 0) return "invalid bit length repeat";
            value = lens[have - 1];
            repeat = 3 + extra;
          } else if (sym == 17) {
            repeat = 3 + extra;
          } else {
            repeat = 11 + extra;
          }
          if (repeat > total - have) return "invalid bit length repeat";
          in.drop(entry_drop(d.entry));
          std::fill_n(lens.begin() + have, repeat, value);
          have += repeat;
        }
        if (lens[kEndOfBlockSymbol] == 0) return "invalid code -- missing end-of-block";
        if (!build_table(lens.data(), num_litlen, litlen_templates.data(), kLitlenRootBits,
                         CodeKind::kLitlen, dynamic_litlen.data(), dynamic_litlen.size())) {
          return "invalid literal/lengths set";
        }
        if (!build_table(lens.data() + num_litlen, num_dist, dist_templates.data(), kDistRootBits,
                         CodeKind::kDist, dynamic_dist.data(), dynamic_dist.size())) {
          return "invalid distances set";
        }
        litlen = dynamic_litlen.data();
        dist = dynamic_dist.data();
        mode = Mode::kLitlen;
        break;
      }

      case Mode::kLitlen: {
        if (in.input_left() >= kFastInput && out.room() >= kFastOutput) {
          if (const char* failure = fast_loop(out)) return failure;
          break;
        }
        Decoded d;
        if (!decode(litlen, kLitlenRootBits, d)) return nullptr;
        const uint32_t e = d.entry;
        if (e & kLiteral) {
          if (out.room() == 0) return nullptr;
          in.drop(d.prefix + entry_drop(e));
          *out.pos++ = static_cast<uint8_t>(entry_value(e));
          break;
        }
        if (e & kEscape) {
          if ((e & kEndOfBlock) == 0) return "invalid literal/length code";
          in.drop(d.prefix + entry_drop(e));
          mode = final_block ? Mode::kDone : Mode::kBlockHeader;
          break;
        }
        if (!in.ensure(d.prefix + entry_drop(e))) return nullptr;
        in.drop(d.prefix);
        length = entry_value(e) + entry_extra(e, in.bits());
        in.drop(entry_drop(e));
        mode = Mode::kDistance;
        break;
      }

      case Mode::kDistance: {
        Decoded d;
        if (!decode(dist, kDistRootBits, d)) return nullptr;
        const uint32_t e = d.entry;
        if (e & kEscape) return "invalid distance code";
        if (!in.ensure(d.prefix + entry_drop(e))) return nullptr;
        in.drop(d.prefix);
        distance = entry_value(e) + entry_extra(e, in.bits());
        in.drop(entry_drop(e));
        if (distance > out.written() + window_have) return "invalid distance too far back";
        mode = Mode::kCopy;
        break;
      }

      case Mode::kCopy: {
        const size_t n = std::min(length, out.room());
        if (n == 0) return nullptr;
        copy_match(out, n, distance);
        length -= n;
        if (length == 0) mode = Mode::kLitlen;
        break;
      }

      case Mode::kDone:
      case Mode::kFailed:
        return nullptr;
    }
  }
}

Inflater::Inflater(DeflateVariant variant) : state_(std::make_unique<State>(variant)) {}

Inflater::~Inflater() = default;

Result<InflateProgress> Inflater::inflate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  State& s = *state_;
  if (s.mode == Mode::kFailed) return Error(s.error);
  s.in.set_input(in.data(), in.data() + in.size());
  Output o{out.data(), out.data(), out.data() + out.size()};
  const char* failure = s.run(o);
  if (failure != nullptr) {
    s.mode = Mode::kFailed;
    s.error = failure;
    return Error(s.error);
  }
  s.update_window(o);
  InflateProgress progress;
  progress.consumed = static_cast<size_t>(s.in.next() - in.data());
  progress.produced = o.written();
  progress.finished = s.mode == Mode::kDone;
  return progress;
}

}  // namespace korvane
