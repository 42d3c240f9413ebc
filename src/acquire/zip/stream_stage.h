#pragma once

#include <exception>
#include <optional>
#include <thread>

#include "acquire/zip/zip_stream.h"
#include "support/byte_channel.h"
#include "support/error.h"

namespace korvane {

// stream_dump_entry on a thread of its own, over an archive that another stage (a download)
// produces: the producer writes into input() and ends with close_input(); finish() gives the
// outcome. The bytes of the dump go to `copy_to`, which writes its file, from the stage's
// thread.
//
// Whoever goes away first releases the other: a stream that ends early stops reading, so the
// producer never waits for it; and destroying the stage, on any path, fails the input unless
// it was closed and joins the thread. The thread lets no exception escape: whatever it throws
// ends the stream and is handed to finish().
class StreamStage {
 public:
  explicit StreamStage(FileSink* copy_to);
  ~StreamStage();
  StreamStage(const StreamStage&) = delete;
  StreamStage& operator=(const StreamStage&) = delete;

  ByteSink& input() { return channel_; }
  void close_input();

  // Waits for the stream and returns what it gave: the entry, why it could not follow the
  // archive, or the failure of the system that ended it, as error_or_rethrow gives it (an
  // allocation that failed reads "Cannot allocate memory (os error 12)"); any other exception
  // the thread caught is raised here. Call once.
  Result<StreamOutcome> finish();

 private:
  void release();

  ByteChannel channel_;
  FileSink* copy_to_;
  std::optional<StreamOutcome> streamed_;  // once the stream has ended without throwing
  std::exception_ptr thrown_;
  bool closed_ = false;
  std::thread thread_;  // last: it starts once everything it uses exists
};

}  // namespace korvane
