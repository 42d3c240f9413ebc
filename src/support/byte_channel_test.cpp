#include "support/byte_channel.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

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

TEST(ByteChannel, HandsOverEveryByteInOrder) {
  std::mt19937 rng(5);
  std::string data(300000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (const size_t buffer : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(buffer);
    ByteChannel channel(buffer, 2);
    std::jthread producer([&] {
      std::mt19937 sizes(buffer);
      for (size_t at = 0; at < data.size();) {
        const size_t n = std::min<size_t>(data.size() - at, sizes() % 9000);
        channel.write(std::string_view(data).substr(at, n));
        at += n;
      }
      channel.close();
    });
    EXPECT_EQ(read_all(channel, 777), data);
  }
}

TEST(ByteChannel, ProducerFailureEndsTheReadsWithAnError) {
  ByteChannel channel(4, 2);
  std::jthread producer([&] {
    channel.write("abcdefgh");
    channel.fail();
  });
  const std::string got = read_all(channel, 3);
  EXPECT_EQ(got.substr(got.find('<')), "<the data ended early: the stage producing it failed>");
}

TEST(ByteChannel, ProducerNeverWaitsForAConsumerThatStopped) {
  ByteChannel channel(4, 1);
  char c;
  std::jthread producer([&] {
    for (int i = 0; i < 10000; ++i) channel.write("0123456789");
    channel.close();
  });
  ASSERT_TRUE(channel.read(&c, 1).ok());
  channel.stop_reading();
  producer.join();  // would hang if writes still waited for room
}

}  // namespace
}  // namespace korvane
