#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "acquire/zip/inflater.h"
#include "support/error.h"

namespace korvane {

// Raw Deflate (the ZIP method 8) through ISA-L's streaming inflater, several times faster
// than zlib on SQL text. It keeps Inflater's contract, so either can feed the same loop.
class IsalInflater {
 public:
  IsalInflater();
  ~IsalInflater();
  IsalInflater(const IsalInflater&) = delete;
  IsalInflater& operator=(const IsalInflater&) = delete;

  // Decodes as much of `in` into `out` as both allow. A damaged stream is an Error naming
  // what is wrong ("invalid block", "invalid symbol", "invalid distance too far back"). All
  // input consumed and not finished means more input is needed. Whole bytes that follow the
  // final block in this call's input are not consumed.
  Result<InflateProgress> inflate(std::span<const uint8_t> in, std::span<uint8_t> out);

 private:
  struct State;
  std::unique_ptr<State> state_;  // ISA-L's state is large (about 100 KB): keep it off the stack
};

// Continues the CRC-32 of the ZIP format (and gzip) from `crc` over `bytes`; 0 starts it.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes);

}  // namespace korvane
