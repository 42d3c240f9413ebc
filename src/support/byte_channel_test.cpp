#include "support/byte_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace korvane {
namespace {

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
    EXPECT_EQ(c.in_flight == 0 ? read_all(channel, c.piece)
                               : collect_all(channel, c.piece, c.in_flight),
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

}  // namespace
}  // namespace korvane
