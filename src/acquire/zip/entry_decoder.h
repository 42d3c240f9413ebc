#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "acquire/zip/entry_input.h"
#include "acquire/zip/inflater.h"
#include "support/error.h"

namespace korvane {

// The most memory the decoder of one entry may hold, whatever the archive declares; anything
// past it is refused before it is allocated. It holds 7-Zip's ZIP archives up to -mx=7 (a 128 MiB
// LZMA or XZ dictionary, a 64 MiB PPMd model) and its PPMd at -mx=8 (128 MiB).
inline constexpr uint64_t kMaxDecoderMemory = uint64_t{192} << 20;

// How many bytes of an entry's compressed data a decoder is shown before it is opened.
inline constexpr size_t kEntryHeadSize = 4096;

// The ZIP compression methods this tool decodes.
inline constexpr uint16_t kZipMethodStored = 0;
inline constexpr uint16_t kZipMethodDeflate = 8;
inline constexpr uint16_t kZipMethodDeflate64 = 9;
inline constexpr uint16_t kZipMethodBzip2 = 12;
inline constexpr uint16_t kZipMethodLzma = 14;
inline constexpr uint16_t kZipMethodZstd = 93;
inline constexpr uint16_t kZipMethodXz = 95;
inline constexpr uint16_t kZipMethodPpmd = 98;

bool is_supported_method(uint16_t method);

// What a decoder knows of its entry from the central directory.
struct EntryInfo {
  uint16_t method = 0;
  uint16_t flags = 0;  // the general-purpose bits
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
};

// Decodes the compressed data of one entry, pulling it from its EntryInput as needed.
class EntryDecoder {
 public:
  virtual ~EntryDecoder() = default;

  // Writes the next decoded bytes into `out` (which is not empty) and returns how many; 0 only
  // once the compressed stream has ended. Failures complete the sentence "cannot extract
  // <name>: …": "damaged bzip2 data (…)", "compressed data ends early", or a bound refused
  // while decoding. Sizes and CRC-32 are the caller's to check.
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
};

// The shared loop of decoders built on a library that takes an input and an output buffer per
// call: it feeds the input piece by piece, stops at the end of the stream, and tells a stream
// that is cut short from one that no longer moves.
class BufferedDecoder : public EntryDecoder {
 public:
  explicit BufferedDecoder(EntryInput& input) : input_(input) {}
  Result<size_t> read(std::span<uint8_t> out) final;

 protected:
  // One call of the library, with Inflater's contract (inflater.h); its errors are already
  // worded for the user ("damaged LZMA data (…)"). `in` is empty only once the entry's data
  // has all been handed over.
  virtual Result<InflateProgress> step(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;

 private:
  EntryInput& input_;
  std::span<const uint8_t> pending_;
  bool finished_ = false;
};

// Opens the decoder of `info.method` over `input`. `head` holds the first bytes of the
// compressed data (kEntryHeadSize, fewer only when the data is shorter), read before the output
// file exists, so that a method whose header sizes its state can refuse it here, e.g. "its LZMA
// dictionary (4096 MiB) is larger than the 192 MiB this tool allows". The decoder itself still
// reads the data from its first byte through `input`, which must outlive it.
Result<std::unique_ptr<EntryDecoder>> open_entry_decoder(const EntryInfo& info,
                                                         std::span<const uint8_t> head,
                                                         EntryInput& input);

// "its <what> (N MiB) is larger than the M MiB this tool allows", for a bound refused.
std::string over_memory_bound(const std::string& what, uint64_t bytes);

// "its <what> needs N MiB of memory, more than the M MiB this tool allows", for a bound
// refused where only the memory that a decoder would need is known.
std::string over_memory_need(const std::string& what, uint64_t bytes);

}  // namespace korvane
