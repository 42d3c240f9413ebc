/*
 * Picks the decoder for an entry's compression method and holds the parts that decoders share.
 * open_entry_decoder looks the method up in kMethods and calls its opener; the caller then calls
 * read() until it returns 0, the end of the data. BufferedDecoder::read drives the step() of a
 * derived class and keeps the input not yet consumed between calls, while StoredDecoder copies its
 * pieces straight through.
 */
#include "acquire/zip/entry_decoder.h"

#include <algorithm>
#include <cstring>

#include "acquire/zip/bzip2_decoder.h"
#include "acquire/zip/isal_deflate.h"
#include "acquire/zip/lzma_decoder.h"
#include "acquire/zip/ppmd_decoder.h"
#include "acquire/zip/zstd_decoder.h"

namespace korvane {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Rounds up so that a size just over a whole number of MiB is not shown as that number: 1048576
// bytes give 1, 1048577 give 2. Adding the remainder's 0 or 1 after the division cannot overflow,
// even near the top of uint64_t.
std::string mib_rounded_up(uint64_t bytes) {
  return std::to_string(bytes / kMiB + (bytes % kMiB != 0));
}

}  // namespace

std::string over_memory_bound(const std::string& what, uint64_t bytes) {
  return "its " + what + " (" + mib_rounded_up(bytes) + " MiB) is larger than the " +
         std::to_string(kMaxDecoderMemory / kMiB) + " MiB this tool allows";
}

std::string over_memory_need(const std::string& what, uint64_t bytes) {
  return "its " + what + " needs " + mib_rounded_up(bytes) + " MiB of memory, more than the " +
         std::to_string(kMaxDecoderMemory / kMiB) + " MiB this tool allows";
}

// Repeats step() until it yields output, since a step may consume input, such as a header, without
// producing any. A return of 0 therefore means the end, and `out` must have room, or the lack of
// output could be taken for a stalled decoder.
Result<size_t> BufferedDecoder::read(std::span<uint8_t> out) {
  while (!finished_) {
    // Once the input is used up, step() still runs with an empty span, because the decoder may
    // hold output that it has not yet delivered.
    if (pending_.empty() && input_.remaining() > 0) {
      auto piece = input_.next();
      if (!piece) return std::move(piece).error();
      pending_ = *piece;
    }
    auto progress = step(pending_, out);
    if (!progress) return std::move(progress).error();
    pending_ = pending_.subspan(progress->consumed);
    // Set before the return below, so the last bytes are delivered first and the next call returns
    // 0.
    finished_ = progress->finished;
    if (progress->produced > 0) return progress->produced;
    // Nothing consumed, produced or finished would loop forever. With no input left the data was
    // cut short; with input left the decoder is stuck.
    if (progress->consumed == 0 && !finished_) {
      if (pending_.empty()) return Error("compressed data ends early");
      return Error("the decoder makes no progress");
    }
  }
  return size_t{0};
}

namespace {

// Stored data is its own content.
class StoredDecoder final : public EntryDecoder {
 public:
  explicit StoredDecoder(EntryInput& input) : input_(input) {}

  Result<size_t> read(std::span<uint8_t> out) override {
    if (pending_.empty()) {
      auto piece = input_.next();
      if (!piece) return std::move(piece).error();
      pending_ = *piece;
      // The end of the data: an empty piece, whose pointer may be null.
      if (pending_.empty()) return size_t{0};
    }
    // A piece may outlast the caller's buffer: 250 bytes read 100 at a time come out as 100, 100
    // and 50 before the next piece is fetched.
    const size_t n = std::min(out.size(), pending_.size());
    std::memcpy(out.data(), pending_.data(), n);
    pending_ = pending_.subspan(n);
    return n;
  }

 private:
  EntryInput& input_;
  std::span<const uint8_t> pending_;
};

// Deflate through ISA-L, Deflate64 through our own inflater: both keep Inflater's contract.
template <typename Inflate>
class DeflateDecoder final : public BufferedDecoder {
 public:
  // The extra arguments go to the inflater's constructor: none for IsalInflater, the variant for
  // Inflater. `method` is kept as a pointer, so it must outlive the decoder, as a string literal
  // does.
  template <typename... Args>
  DeflateDecoder(EntryInput& input, const char* method, Args... args)
      : BufferedDecoder(input), method_(method), inflate_(args...) {}

 protected:
  Result<InflateProgress> step(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    auto progress = inflate_.inflate(in, out);
    if (!progress) {
      return Error("damaged " + std::string(method_) + " data (" + progress.error().message() +
                   ")");
    }
    return progress;
  }

 private:
  const char* method_;
  Inflate inflate_;
};

}  // namespace

namespace {

using DecoderOpener = Result<std::unique_ptr<EntryDecoder>> (*)(const EntryInfo&,
                                                                std::span<const uint8_t>,
                                                                EntryInput&);

// The methods this tool decodes, each with what opens its decoder: the one list that both
// whether an entry can be opened and opening it read.
struct Method {
  uint16_t id;
  DecoderOpener open;
};
const Method kMethods[] = {
    {kZipMethodStored,
     [](const EntryInfo&, std::span<const uint8_t>, EntryInput& input)
         -> Result<std::unique_ptr<EntryDecoder>> {
       return std::unique_ptr<EntryDecoder>(std::make_unique<StoredDecoder>(input));
     }},
    {kZipMethodDeflate,
     [](const EntryInfo&, std::span<const uint8_t>, EntryInput& input)
         -> Result<std::unique_ptr<EntryDecoder>> {
       return std::unique_ptr<EntryDecoder>(
           std::make_unique<DeflateDecoder<IsalInflater>>(input, "Deflate"));
     }},
    {kZipMethodDeflate64,
     [](const EntryInfo&, std::span<const uint8_t>, EntryInput& input)
         -> Result<std::unique_ptr<EntryDecoder>> {
       return std::unique_ptr<EntryDecoder>(std::make_unique<DeflateDecoder<Inflater>>(
           input, "Deflate64", DeflateVariant::kDeflate64));
     }},
    {kZipMethodBzip2, open_bzip2_decoder},
    {kZipMethodLzma, open_lzma_decoder},
    {kZipMethodZstd, open_zstd_decoder},
    {kZipMethodXz, open_xz_decoder},
    {kZipMethodPpmd, open_ppmd_decoder},
};

// The pointer is into the static table, so it stays valid after the call.
const Method* find_method(uint16_t id) {
  for (const Method& method : kMethods) {
    if (method.id == id) return &method;
  }
  return nullptr;
}

}  // namespace

// True says only that the method is in the table; opening such an entry can still fail, for
// instance when its library cannot start.
bool is_supported_method(uint16_t method) { return find_method(method) != nullptr; }

Result<std::unique_ptr<EntryDecoder>> open_entry_decoder(const EntryInfo& info,
                                                         std::span<const uint8_t> head,
                                                         EntryInput& input) {
  const Method* method = find_method(info.method);
  if (method == nullptr) {
    return Error("unsupported compression method (" + std::to_string(info.method) + ")");
  }
  return method->open(info, head, input);
}

}  // namespace korvane
