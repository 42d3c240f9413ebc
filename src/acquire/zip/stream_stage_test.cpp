#include "acquire/zip/stream_stage.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <variant>

#include "test_support.h"

namespace korvane {
namespace {

using namespace korvane::testing;

// Collects what the stream hands on and writes the file as it comes, or throws what it is told
// to on the first write.
class TestSink final : public FileSink {
 public:
  enum class Throw { kNothing, kBadAlloc, kRuntimeError };
  explicit TestSink(Throw what = Throw::kNothing) : throw_(what) {}
  void write(std::string_view bytes) override {
    if (throw_ == Throw::kBadAlloc) throw std::bad_alloc();
    if (throw_ == Throw::kRuntimeError) throw std::runtime_error("the sink broke");
    text.append(bytes);
    file_.write(bytes);
  }
  void start_file(int fd) override { file_.start_file(fd); }
  Status end_file() override { return file_.end_file(); }
  std::string text;

 private:
  Throw throw_;
  FileOnlySink file_;
};

class StreamStageTest : public ::testing::Test {
 protected:
  StreamStageTest() : cwd_(dir_.path()) {
    write_file("dump.txt", dump_);
    make_zip("a.zip", R"({"entries": [{"name": "world.sql", "src": "dump.txt"}]})");
    archive_ = read_file("a.zip");
    ::unlink("dump.txt");
  }

  const std::string dump_ = std::string(200000, 'x') + "\n";
  TempDir dir_;
  ScopedChdir cwd_;
  std::string archive_;
};

TEST_F(StreamStageTest, StreamsWhatTheProducerWrites) {
  TestSink sink;
  StreamStage stage(&sink);
  // In small pieces, as a download hands them over.
  for (size_t i = 0; i < archive_.size(); i += 8192) {
    stage.input().write(std::string_view(archive_).substr(i, 8192));
  }
  stage.close_input();
  auto streamed = stage.finish();
  ASSERT_TRUE(streamed.ok()) << streamed.error().message();
  auto* entry = std::get_if<StreamedEntry>(&*streamed);
  ASSERT_NE(entry, nullptr) << std::get<StreamNotFollowed>(*streamed).why;
  EXPECT_EQ(entry->name, "world.sql");
  EXPECT_EQ(sink.text, dump_);
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"a.zip"}) << "no name until adopted";
  auto archive = open_for_reading("a.zip");
  ASSERT_TRUE(archive.ok());
  auto adopted = adopt_streamed_entry("a.zip", archive->get(), std::move(*entry));
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(*adopted, dir_.path() + "/world.sql");
  EXPECT_EQ(read_file("world.sql"), dump_);
}

// Whatever the stream's thread throws ends the stream and leaves nothing behind: a failure of
// the system becomes the stage's error, and a bug is raised by finish(). A stage dropped before
// its input ends does not wait for more.
TEST_F(StreamStageTest, WhatTheThreadThrowsEndsTheStream) {
  {
    TestSink sink(TestSink::Throw::kBadAlloc);
    StreamStage stage(&sink);
    stage.input().write(archive_);
    stage.close_input();
    auto streamed = stage.finish();
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error().message(), "Cannot allocate memory (os error 12)");
    EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"a.zip"});
  }
  {
    TestSink sink(TestSink::Throw::kRuntimeError);
    StreamStage stage(&sink);
    stage.input().write(archive_);
    stage.close_input();
    EXPECT_THROW((void)stage.finish(), std::runtime_error);
    EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"a.zip"});
  }
  {
    TestSink sink;
    StreamStage stage(&sink);
    stage.input().write(archive_.substr(0, 100));
  }
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"a.zip"});
}

}  // namespace
}  // namespace korvane
