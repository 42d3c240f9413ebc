// The least a scan of a dump can cost on this machine: reads FILE with as many threads as the
// scan uses, each taking the next 256 KiB block and reading it with pread into a buffer of
// its own, and sweeps every block once with SSE2 while it sits in the core's cache, counting
// the bytes that are not ASCII, the line feeds and the back-quotes (the test that every byte
// of a line that is not a statement goes through). It prints the three counts, so that the
// sweep cannot be left out, and nothing else.
//
// Usage: korvane_scan_floor [--threads N] FILE   (default: one thread per core)
#include <emmintrin.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBlock = size_t{256} << 10;

struct Counts {
  uint64_t high = 0;
  uint64_t line_feeds = 0;
  uint64_t ticks = 0;
};

void sweep(const char* p, size_t n, Counts& c) {
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i tick = _mm_set1_epi8('`');
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const auto* v = reinterpret_cast<const __m128i*>(p + i);
    const __m128i a = _mm_loadu_si128(v), b = _mm_loadu_si128(v + 1);
    const __m128i d = _mm_loadu_si128(v + 2), e = _mm_loadu_si128(v + 3);
    const auto mask = [](__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(x0))) |
             static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(x1))) << 16 |
             static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(x2))) << 32 |
             static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(x3))) << 48;
    };
    c.high += static_cast<uint64_t>(__builtin_popcountll(mask(a, b, d, e)));
    c.line_feeds += static_cast<uint64_t>(__builtin_popcountll(
        mask(_mm_cmpeq_epi8(a, lf), _mm_cmpeq_epi8(b, lf), _mm_cmpeq_epi8(d, lf),
             _mm_cmpeq_epi8(e, lf))));
    c.ticks += static_cast<uint64_t>(__builtin_popcountll(
        mask(_mm_cmpeq_epi8(a, tick), _mm_cmpeq_epi8(b, tick), _mm_cmpeq_epi8(d, tick),
             _mm_cmpeq_epi8(e, tick))));
  }
  for (; i < n; ++i) {
    c.high += static_cast<unsigned char>(p[i]) >> 7;
    c.line_feeds += p[i] == '\n';
    c.ticks += p[i] == '`';
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::thread::hardware_concurrency();
  if (argc == 4 && std::strcmp(argv[1], "--threads") == 0) {
    threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    argv += 2;
    argc -= 2;
  }
  if (argc != 2 || threads == 0) {
    std::fprintf(stderr, "usage: %s [--threads N] FILE\n", argv[0]);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::atomic<uint64_t> next_block{0};
  std::atomic<bool> failed{false};
  std::vector<Counts> counts(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const auto buffer = std::make_unique_for_overwrite<char[]>(kBlock);
      for (;;) {
        const uint64_t block = next_block.fetch_add(1, std::memory_order_relaxed);
        size_t filled = 0;
        while (filled < kBlock) {
          const ssize_t n = ::pread(fd, buffer.get() + filled, kBlock - filled,
                                    static_cast<off_t>(block * kBlock + filled));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) failed = true;
          if (n <= 0) break;
          filled += static_cast<size_t>(n);
        }
        sweep(buffer.get(), filled, counts[t]);
        if (filled < kBlock) return;
      }
    });
  }
  for (auto& thread : pool) thread.join();
  if (failed) {
    std::fprintf(stderr, "%s: a read failed\n", argv[1]);
    return 1;
  }
  Counts total;
  for (const Counts& c : counts) {
    total.high += c.high;
    total.line_feeds += c.line_feeds;
    total.ticks += c.ticks;
  }
  std::printf("%llu non-ASCII bytes, %llu line feeds, %llu back-quotes\n",
              static_cast<unsigned long long>(total.high),
              static_cast<unsigned long long>(total.line_feeds),
              static_cast<unsigned long long>(total.ticks));
  return 0;
}
