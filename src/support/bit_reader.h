#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvane {

// A least-significant-bit-first reader over a caller-supplied input range, the order in which
// Deflate packs its bits. It buffers up to 64 bits. The buffer survives between input ranges,
// so a decoder can stop at any byte and resume with the next range.
//
// Two ways to fill the buffer:
//  - pull_byte() / ensure(): one byte at a time, only as many as asked for; bits above count()
//    stay zero. A decoder that pulls only what its next item needs never holds a whole byte
//    beyond the end of its data.
//  - refill_fast(): one unaligned 8-byte load when at least 8 bytes of input remain; it leaves
//    at least 56 bits. Bits above count() then hold copies of the next input bytes, which is
//    harmless: reads mask them off and the next load writes the same bytes over them.
//    give_back_whole_bytes() ends such a run, returning unread whole bytes to the input and
//    clearing the bits above count().
class BitReader {
 public:
  void set_input(const uint8_t* next, const uint8_t* end) {
    next_ = next;
    end_ = end;
  }
  const uint8_t* next() const { return next_; }
  size_t input_left() const { return static_cast<size_t>(end_ - next_); }
  // Steps over n input bytes that the caller has used directly; only with an empty buffer.
  void skip_bytes(size_t n) { next_ += n; }

  unsigned count() const { return count_; }
  // The whole buffer, including any bits above count() (see refill_fast).
  uint64_t bits() const { return bits_; }
  uint64_t peek(unsigned n) const { return bits_ & mask(n); }
  void drop(unsigned n) {
    bits_ >>= n;
    count_ -= n;
  }
  uint64_t take(unsigned n) {
    uint64_t v = peek(n);
    drop(n);
    return v;
  }
  void align_to_byte() { drop(count_ & 7); }

  bool pull_byte() {
    if (next_ == end_) return false;
    bits_ |= uint64_t{*next_++} << count_;
    count_ += 8;
    return true;
  }
  // Pulls bytes until n bits (n <= 56) are buffered; false when the input runs out first.
  bool ensure(unsigned n) {
    while (count_ < n) {
      if (!pull_byte()) return false;
    }
    return true;
  }

  // Needs input_left() >= 8.
  void refill_fast() {
    uint64_t word;
    std::memcpy(&word, next_, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    bits_ |= word << count_;
    next_ += (63 - count_) >> 3;
    count_ |= 56;
  }
  void give_back_whole_bytes() {
    next_ -= count_ >> 3;
    count_ &= 7;
    bits_ &= mask(count_);
  }

  static constexpr uint64_t mask(unsigned n) { return (uint64_t{1} << n) - 1; }

 private:
  uint64_t bits_ = 0;
  unsigned count_ = 0;
  const uint8_t* next_ = nullptr;
  const uint8_t* end_ = nullptr;
};

}  // namespace korvane
