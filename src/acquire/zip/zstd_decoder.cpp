#include "acquire/zip/zstd_decoder.h"

// For ZSTD_getFrameHeader and ZSTD_DCtx_setMaxWindowSize.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <string>

namespace korvane {

namespace {

// The header of the frame that starts `data`: 0 when it is there whole, more when `data` holds
// only the start of one, a zstd error when `data` does not start a frame.
size_t frame_header(std::span<const uint8_t> data, ZSTD_frameHeader& header) {
  return ZSTD_getFrameHeader(&header, data.data(), data.size());
}

bool window_too_large(const ZSTD_frameHeader& header) {
  return header.frameType == ZSTD_frame && header.windowSize > kMaxDecoderMemory;
}

Error window_refused(const ZSTD_frameHeader& header) {
  return Error(over_memory_bound("Zstandard window", header.windowSize));
}

class ZstdDecoder final : public BufferedDecoder {
 public:
  explicit ZstdDecoder(EntryInput& input) : BufferedDecoder(input) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  Status init() {
    context_ = ZSTD_createDCtx();
    if (context_ == nullptr) return Error("out of memory for the Zstandard decoder");
    // The bound in bytes, not as a power of two: a window may be 160 MiB.
    const size_t r = ZSTD_DCtx_setMaxWindowSize(context_, kMaxDecoderMemory);
    if (ZSTD_isError(r)) {
      return Error(std::string("cannot bound the Zstandard window (") + ZSTD_getErrorName(r) + ")");
    }
    return {};
  }

 protected:
  Result<InflateProgress> step(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    if (at_frame_start_) {
      // The data may end after any whole frame, but not before the first one; bytes after a
      // frame that cannot start another are not part of the data.
      if (in.empty()) return InflateProgress{0, 0, frame_ended_};
      ZSTD_frameHeader header;
      const size_t r = frame_header(in, header);
      if (ZSTD_isError(r) && frame_ended_) return InflateProgress{0, 0, true};
      if (r == 0 && window_too_large(header)) return window_refused(header);
    }
    ZSTD_inBuffer source{in.data(), in.size(), 0};
    ZSTD_outBuffer sink{out.data(), out.size(), 0};
    const size_t r = ZSTD_decompressStream(context_, &sink, &source);
    if (ZSTD_isError(r)) {
      // Only when the frame's header came in pieces, so that the check above did not see it.
      if (ZSTD_getErrorCode(r) == ZSTD_error_frameParameter_windowTooLarge) {
        return Error("its Zstandard window is larger than the " +
                     std::to_string(kMaxDecoderMemory >> 20) + " MiB this tool allows");
      }
      return Error(std::string("damaged Zstandard data (") + ZSTD_getErrorName(r) + ")");
    }
    // 0: a frame has ended and all its output has been handed out.
    at_frame_start_ = r == 0;
    frame_ended_ = frame_ended_ || r == 0;
    return InflateProgress{source.pos, sink.pos, false};
  }

 private:
  ZSTD_DCtx* context_ = nullptr;
  bool at_frame_start_ = true;
  bool frame_ended_ = false;
};

}  // namespace

Result<std::unique_ptr<EntryDecoder>> open_zstd_decoder(const EntryInfo& info,
                                                        std::span<const uint8_t> head,
                                                        EntryInput& input) {
  (void)info;
  // Skippable frames may come first: the first frame of data is the one to check.
  ZSTD_frameHeader header;
  while (frame_header(head, header) == 0) {
    if (window_too_large(header)) return window_refused(header);
    if (header.frameType == ZSTD_frame) break;
    const size_t size = ZSTD_findFrameCompressedSize(head.data(), head.size());
    if (ZSTD_isError(size)) break;
    head = head.subspan(size);
  }
  auto decoder = std::make_unique<ZstdDecoder>(input);
  if (Status s = decoder->init(); !s) return std::move(s).error();
  return std::unique_ptr<EntryDecoder>(std::move(decoder));
}

}  // namespace korvane
