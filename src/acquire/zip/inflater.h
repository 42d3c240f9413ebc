#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "support/error.h"

namespace korvane {

// Plain Deflate (RFC 1951), or Deflate64: a 64 KiB window, length symbol 285 with 16 extra
// bits on a base of 3, and distance codes 30 and 31.
enum class DeflateVariant { kDeflate, kDeflate64 };

struct InflateProgress {
  size_t consumed = 0;    // input bytes taken by this call
  size_t produced = 0;    // output bytes written by this call
  bool finished = false;  // the final block has ended; nothing more will be produced
};

// A streaming decoder of one raw Deflate or Deflate64 stream. It keeps the window (64 KiB) and
// its decoding tables, a constant amount of memory, and never reads or writes outside the
// spans it is given. Not copyable: the window is large and tied to one stream.
class Inflater {
 public:
  explicit Inflater(DeflateVariant variant);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Decodes as much of `in` into `out` as both allow and reports how much of each was used.
  // Call again with the rest of the input and/or fresh output space. Input past the end of the
  // final block is not consumed. A damaged stream fails with an Error whose message names what
  // is wrong, e.g. "invalid block type", "invalid distance too far back"; after an error the
  // object must not be used again. A call with all input consumed that is not finished means
  // the caller must supply more input (if it has none, the stream is cut short: the caller reports
  // it).
  //
  // A call stops early only when it needs more input or has output to write and no room for
  // it, so a call that leaves room in `out` and does not finish has consumed all of `in`. When
  // `out` was filled up, call again with fresh output space even if all of `in` was consumed:
  // the rest of the data may already be buffered inside. Bytes written into `out` past
  // `produced` are scratch space and carry no data.
  Result<InflateProgress> inflate(std::span<const uint8_t> in, std::span<uint8_t> out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvane
