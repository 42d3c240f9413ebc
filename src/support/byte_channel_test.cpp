#include "support/byte_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "support/file.h"
#include "test_support.h"

namespace korvane {
namespace {

using testing::TempDir;

std::string read_all(ByteSource& source, size_t piece) {
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    auto n = source.read(buffer.data(), buffer.size());
    if (!n) return out + "<" + n.error().message() + ">";
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

// Reads with `in_flight` buffers of `piece` bytes lent ahead, collected in order.
std::string collect_all(ByteChannel& channel, size_t piece, size_t in_flight) {
  std::string out;
  std::vector<std::vector<char>> buffers(in_flight, std::vector<char>(piece));
  std::deque<uint64_t> tickets;
  for (size_t i = 0; i < in_flight; ++i) tickets.push_back(channel.lend(buffers[i].data(), piece));
  for (size_t i = 0;; i = (i + 1) % in_flight) {
    auto n = channel.collect(tickets.front());
    tickets.pop_front();
    if (!n) return out + "<" + n.error().message() + ">";
    out.append(buffers[i].data(), *n);
    if (*n < piece) return out;
    tickets.push_back(channel.lend(buffers[i].data(), piece));
  }
}

TEST(ByteChannel, HandsOverEveryByteInOrder) {
  std::mt19937 rng(5);
  std::string data(100000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  struct Case {
    size_t piece;
    size_t in_flight;  // 0: read()
    bool in_place;     // every other piece produced in a room, which it may fill in part
  };
  for (const Case c : {Case{5, 0, false}, Case{777, 0, false}, Case{size_t{1} << 20, 0, false},
                       Case{7, 3, false}, Case{4096, 5, false}, Case{30000, 2, false},
                       Case{777, 0, true}, Case{4096, 5, true}, Case{30000, 2, true}}) {
    SCOPED_TRACE(std::to_string(c.piece) + " x " + std::to_string(c.in_flight) +
                 (c.in_place ? " in place" : ""));
    ByteChannel channel;
    std::jthread producer([&] {
      std::mt19937 sizes(static_cast<uint32_t>(c.piece));
      for (size_t at = 0, turn = 0; at < data.size(); ++turn) {
        size_t n = std::min<size_t>(data.size() - at, sizes() % 9000);
        if (c.in_place && turn % 2 == 1 && n > 0) {
          const std::span<char> room = channel.room(n);
          ASSERT_FALSE(room.empty());
          n = std::min(n, room.size()) - (sizes() % 2 == 0 ? 0 : std::min(n, room.size()) / 2);
          std::memcpy(room.data(), data.data() + at, n);
          channel.commit(n);
        } else {
          channel.write(std::string_view(data).substr(at, n));
        }
        at += n;
      }
      channel.close();
    });
    EXPECT_EQ(
        c.in_flight == 0 ? read_all(channel, c.piece) : collect_all(channel, c.piece, c.in_flight),
        data);
  }
}

TEST(ByteChannel, FillsLentBuffersInTheOrderLent) {
  ByteChannel channel;
  char a[4], b[4], c[4];
  const uint64_t ta = channel.lend(a, 4), tb = channel.lend(b, 4), tc = channel.lend(c, 4);
  channel.write("0123456789");
  channel.close();
  // Collected out of order: each holds its own part, the last one the rest.
  auto nc = channel.collect(tc);
  auto na = channel.collect(ta);
  auto nb = channel.collect(tb);
  ASSERT_TRUE(na.ok() && nb.ok() && nc.ok());
  EXPECT_EQ(std::string(a, *na) + "|" + std::string(b, *nb) + "|" + std::string(c, *nc),
            "0123|4567|89");
  char d[4];
  auto nd = channel.collect(channel.lend(d, 4));
  ASSERT_TRUE(nd.ok());
  EXPECT_EQ(*nd, 0u);
}

TEST(ByteChannel, ProducerFailureEndsTheReadsWithAnError) {
  ByteChannel channel;
  std::jthread producer([&] {
    channel.write("abcdefgh");
    channel.fail();
  });
  const std::string got = read_all(channel, 3);
  EXPECT_EQ(got.substr(got.find('<')), "<the data ended early: the stage producing it failed>");
}

TEST(ByteChannel, ProducerNeverWaitsForAConsumerThatStopped) {
  ByteChannel channel;
  char c;
  std::jthread producer([&] {
    for (int i = 0; i < 10000; ++i) channel.write("0123456789");
    channel.close();
  });
  ASSERT_TRUE(channel.read(&c, 1).ok());
  channel.stop_reading();
  producer.join();  // would hang if writes still waited for room
}

TEST(ByteChannel, NoWriteReachesALentBufferOnceStopped) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ByteChannel channel;
    char first;
    std::vector<char> buffer(8 << 20);
    const uint64_t ticket = channel.lend(&first, 1);
    channel.lend(buffer.data(), buffer.size());
    const std::string piece(buffer.size(), 'w');
    std::jthread producer([&] {
      channel.write("a");
      channel.write(piece);  // straight on into the second buffer
    });
    ASSERT_TRUE(channel.collect(ticket).ok());
    channel.stop_reading();
    // The buffer is the consumer's again. Filled from the end, against the direction of a
    // copy that might still run, so that the two would meet.
    std::fill(buffer.rbegin(), buffer.rend(), 'x');
    producer.join();
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 'x'), static_cast<long>(buffer.size()));
  }
}

TEST(ByteChannel, StoppingWaitsForTheRoomToBeCommitted) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ByteChannel channel;
    std::vector<char> buffer(1 << 20);
    channel.lend(buffer.data(), buffer.size());
    std::atomic<bool> taken = false;
    std::jthread producer([&] {
      const std::span<char> room = channel.room(buffer.size());
      taken = true;
      std::fill(room.begin(), room.end(), 'w');  // from the front, while the consumer stops
      channel.commit(room.size());
    });
    while (!taken) std::this_thread::yield();
    channel.stop_reading();
    std::fill(buffer.rbegin(), buffer.rend(), 'x');
    producer.join();
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 'x'), static_cast<long>(buffer.size()));
    // Once stopped, there is no room to give, and ending an empty one changes nothing.
    EXPECT_TRUE(channel.room(16).empty());
    channel.commit(0);
  }
}

// The file's bytes at `offset`, `size` of them at most.
std::string file_bytes(int fd, uint64_t offset, size_t size) {
  std::string bytes(size, '\0');
  const ssize_t n = ::pread(fd, bytes.data(), size, static_cast<off_t>(offset));
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

// Sends `data` in rooms of random sizes (and every third piece by write()) until a room is
// refused, the reading having stopped; returns how many bytes went in.
size_t send_in_rooms(ByteChannel& channel, const std::string& data, uint32_t seed) {
  std::mt19937 sizes(seed);
  size_t at = 0;
  for (size_t turn = 0; at < data.size(); ++turn) {
    const size_t want = std::min<size_t>(data.size() - at, 1 + sizes() % 5000);
    if (turn % 3 == 2) {
      channel.write(std::string_view(data).substr(at, want));
      at += want;
      continue;
    }
    const std::span<char> room = channel.room(want);
    if (room.empty()) break;
    const size_t n = std::min(room.size(), 1 + sizes() % room.size());
    std::memcpy(room.data(), data.data() + at, n);
    channel.commit(n);
    at += n;
  }
  return at;
}

class ByteChannelFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = UniqueFd(::open(dir_.file("out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd_.get(), 0);
    std::mt19937 rng(9);
    data_.resize(200000);
    for (char& c : data_) c = static_cast<char>(rng());
  }

  TempDir dir_;
  UniqueFd fd_;
  std::string data_;
};

// Each buffer's bytes are in the file, at their place, by the time collect() returns them,
// and end_file() finds everything written.
TEST_F(ByteChannelFile, ConsumersWriteWhatTheyCollectBeforeItIsRead) {
  for (const size_t piece : {size_t{4096}, size_t{30000}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    ASSERT_EQ(::ftruncate(fd_.get(), 0), 0);
    ByteChannel channel;
    channel.start_file(fd_.get());
    std::vector<std::vector<char>> buffers(3, std::vector<char>(piece));
    std::deque<uint64_t> tickets;
    for (auto& b : buffers) tickets.push_back(channel.lend(b.data(), piece));
    std::jthread producer([&] {
      send_in_rooms(channel, data_, static_cast<uint32_t>(piece));
      channel.close();
    });
    // A failed assertion leaves the test: the producer must not wait for buffers then.
    struct Stop {
      ByteChannel& channel;
      ~Stop() { channel.stop_reading(); }
    } stop{channel};
    uint64_t offset = 0;
    for (size_t i = 0;; i = (i + 1) % buffers.size()) {
      auto n = channel.collect(tickets.front());
      tickets.pop_front();
      ASSERT_TRUE(n.ok());
      const std::string got(buffers[i].data(), *n);
      ASSERT_EQ(got, data_.substr(offset, *n));
      ASSERT_EQ(file_bytes(fd_.get(), offset, *n), got) << "at " << offset;
      offset += *n;
      if (*n < piece) break;
      tickets.push_back(channel.lend(buffers[i].data(), piece));
    }
    producer.join();
    EXPECT_TRUE(channel.end_file().ok());
    EXPECT_EQ(file_bytes(fd_.get(), 0, data_.size() + 1), data_);
  }
}

// What no consumer collects is written by the side that ends first: the producer's
// end_file() (full buffers and the one it was filling), or stop_reading() when the consumer
// stops, together with the bytes of a room the producer still holds. Every byte that went into
// a lent buffer is then in the file, and nothing else.
TEST_F(ByteChannelFile, WhatNoConsumerWritesIsWrittenByTheSideThatEnds) {
  enum class End { kProducerFinishes, kConsumerStops, kConsumerStopsDuringARoom };
  for (const End end :
       {End::kProducerFinishes, End::kConsumerStops, End::kConsumerStopsDuringARoom}) {
    SCOPED_TRACE(static_cast<int>(end));
    ASSERT_EQ(::ftruncate(fd_.get(), 0), 0);
    ByteChannel channel;
    channel.start_file(fd_.get());
    std::vector<char> first(50000), second(60000), third(100000);
    const uint64_t ticket = channel.lend(first.data(), first.size());
    channel.lend(second.data(), second.size());
    channel.lend(third.data(), third.size());
    const std::string part = data_.substr(0, 150000);  // ends inside the third buffer
    std::atomic<bool> sent = false;
    std::jthread producer([&] {
      EXPECT_EQ(send_in_rooms(channel, part, 3), part.size());
      if (end == End::kConsumerStopsDuringARoom) {
        const std::span<char> room = channel.room(1000);
        sent = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // while stop_reading waits
        std::memcpy(room.data(), data_.data() + part.size(), room.size());
        channel.commit(room.size());
      } else {
        sent = true;
      }
      if (end == End::kProducerFinishes) {
        EXPECT_TRUE(channel.end_file().ok());
      }
    });
    ASSERT_TRUE(channel.collect(ticket).ok());
    while (!sent) std::this_thread::yield();
    if (end != End::kProducerFinishes) channel.stop_reading();
    producer.join();
    const size_t expected = part.size() + (end == End::kConsumerStopsDuringARoom ? 1000 : 0);
    EXPECT_EQ(file_bytes(fd_.get(), 0, data_.size()), data_.substr(0, expected));
  }
}

// Once the reading has stopped, before the file came or after, the channel writes what it is
// sent itself, each byte at its place after those that went into buffers.
TEST_F(ByteChannelFile, OnceTheReadingStopsTheChannelWritesWhatItIsSent) {
  for (const bool stopped_first : {true, false}) {
    SCOPED_TRACE(stopped_first);
    ASSERT_EQ(::ftruncate(fd_.get(), 0), 0);
    ByteChannel channel;
    char buffer[10];
    channel.lend(buffer, sizeof buffer);
    if (stopped_first) channel.stop_reading();
    channel.start_file(fd_.get());
    channel.write("0123456789");  // into the buffer, unless the reading has stopped
    if (!stopped_first) channel.stop_reading();
    EXPECT_TRUE(channel.room(100).empty());
    channel.write("abcdef");
    EXPECT_TRUE(channel.end_file().ok());
    channel.write("dropped");  // the file is back with its owner
    EXPECT_EQ(file_bytes(fd_.get(), 0, 100), "0123456789abcdef");
  }
}

// A write that fails does not hold up the reading; the producer learns of it from end_file(),
// from the channel and from the sink that only writes the file alike.
TEST_F(ByteChannelFile, AFailedWriteIsReportedToTheProducer) {
  const UniqueFd read_only(::open(dir_.file("out").c_str(), O_RDONLY | O_CLOEXEC));
  ByteChannel channel;
  channel.start_file(read_only.get());
  std::jthread producer([&] {
    send_in_rooms(channel, data_, 1);
    channel.close();
  });
  EXPECT_EQ(read_all(channel, 7000), data_);
  producer.join();
  EXPECT_EQ(channel.end_file().error().message(), "Bad file descriptor (os error 9)");
  EXPECT_TRUE(channel.end_file().ok());  // reported once

  FileOnlySink file_only;
  file_only.start_file(read_only.get());
  file_only.write(data_);
  EXPECT_EQ(file_only.end_file().error().message(), "Bad file descriptor (os error 9)");
  EXPECT_TRUE(file_only.end_file().ok());
}

}  // namespace
}  // namespace korvane
