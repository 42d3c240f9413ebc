/*
 * Adapts libbz2 to BufferedDecoder, whose read() fetches compressed pieces and passes them to
 * step(). Each step lends both spans to the library for one call, while the bz_stream carries the
 * decoding state on to the next. init() has to succeed before the first read, so
 * open_bzip2_decoder hands out a decoder only after that.
 */
#include "acquire/zip/bzip2_decoder.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <string>

namespace korvane {

namespace {

std::string bzip2_error(int code) {
  switch (code) {
    case BZ_DATA_ERROR:
      return "data integrity error";
    case BZ_DATA_ERROR_MAGIC:
      return "bad stream signature";
    default:
      return "libbz2 error " + std::to_string(code);
  }
}

class Bzip2Decoder final : public BufferedDecoder {
 public:
  explicit Bzip2Decoder(EntryInput& input) : BufferedDecoder(input) {}
  ~Bzip2Decoder() override {
    // When init() failed there is no library state to release.
    if (initialized_) BZ2_bzDecompressEnd(&stream_);
  }
  // libbz2's state points back to its bz_stream, so a copy could not decode, and both destructors
  // would release the same state.
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  Status init() {
    // Not the small mode, which saves about 1.4 MB but decodes at about half the speed.
    const int r = BZ2_bzDecompressInit(&stream_, /*verbosity=*/0, /*small=*/0);
    if (r != BZ_OK) {
      return Error("cannot start the bzip2 decoder (libbz2 error " + std::to_string(r) + ")");
    }
    initialized_ = true;
    return {};
  }

 protected:
  Result<InflateProgress> step(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    // libbz2 counts in unsigned int; a longer span is simply taken in part.
    const unsigned in_size = static_cast<unsigned>(std::min<size_t>(in.size(), UINT_MAX));
    const unsigned out_size = static_cast<unsigned>(std::min<size_t>(out.size(), UINT_MAX));
    // The cast is needed because next_in is a plain char*; libbz2 only reads through it.
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    stream_.avail_in = in_size;
    stream_.next_out = reinterpret_cast<char*>(out.data());
    stream_.avail_out = out_size;
    const int r = BZ2_bzDecompress(&stream_);
    if (r == BZ_MEM_ERROR) return Error("out of memory for the bzip2 decoder");
    if (r != BZ_OK && r != BZ_STREAM_END) {
      return Error("damaged bzip2 data (" + bzip2_error(r) + ")");
    }
    // The library counts down what is left: 4096 bytes offered with avail_in at 96 afterwards
    // means 4000 consumed.
    return InflateProgress{in_size - stream_.avail_in, out_size - stream_.avail_out,
                           r == BZ_STREAM_END};
  }

 private:
  bz_stream stream_{};
  bool initialized_ = false;
};

}  // namespace

Result<std::unique_ptr<EntryDecoder>> open_bzip2_decoder(const EntryInfo& info,
                                                         std::span<const uint8_t> head,
                                                         EntryInput& input) {
  (void)info;
  (void)head;
  auto decoder = std::make_unique<Bzip2Decoder>(input);
  if (Status s = decoder->init(); !s) return std::move(s).error();
  return std::unique_ptr<EntryDecoder>(std::move(decoder));
}

}  // namespace korvane
