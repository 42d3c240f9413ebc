#include "acquire/zip/stream_stage.h"

namespace korvane {

namespace {

// Small pieces, so that the stream trails the producer closely: what it has not been handed
// when the download ends is all that is left to decode.
constexpr size_t kPieceBytes = size_t{1} << 16;
constexpr size_t kPieces = 16;

}  // namespace

StreamStage::StreamStage(FileSink* copy_to)
    : copy_to_(copy_to), thread_([this] {
        try {
          LendingReader reader(channel_, kPieceBytes, kPieces);
          streamed_ = stream_dump_entry(reader, copy_to_);
        } catch (...) {
          thrown_ = std::current_exception();
        }
        // Whatever the stream did not read is not waited for.
        channel_.stop_reading();
      }) {}

StreamStage::~StreamStage() { release(); }

void StreamStage::release() {
  if (!thread_.joinable()) return;
  if (!closed_) channel_.fail();
  thread_.join();
}

void StreamStage::close_input() {
  closed_ = true;
  channel_.close();
}

Result<StreamOutcome> StreamStage::finish() {
  release();
  if (thrown_) return error_or_rethrow(thrown_);
  return std::move(*streamed_);
}

}  // namespace korvane
