// The least a scan of a dump can cost on this machine: reads FILE with as many threads as the
// scan uses, each taking the next 256 KiB block and reading it with pread into a buffer of
// its own, and sweeps every block once with SSE2 while it sits in the core's cache, counting
// the bytes that are not ASCII, the line feeds and the back-quotes (the test that every byte
// of a line that is not a statement goes through). It prints the three counts, so that the
// sweep cannot be left out, and nothing else.
//
// Usage: korvane_scan_floor [--threads N] FILE   (default: one thread per CPU the process may
// use)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "floor_sweep.h"
#include "support/cpus.h"

namespace {

constexpr size_t kBlock = size_t{256} << 10;

using korvane::bench::floor_sweep;
using Counts = korvane::bench::SweepCounts;

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = korvane::usable_cpus();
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
  // Page-aligned, as the page cache is: the kernel copies into a buffer that malloc gives
  // (16 bytes past a page) three times slower on some CPUs (seen on an AMD EPYC).
  std::vector<std::unique_ptr<char, decltype(&std::free)>> buffers;
  for (unsigned t = 0; t < threads; ++t) {
    buffers.emplace_back(static_cast<char*>(std::aligned_alloc(4096, kBlock)), &std::free);
    if (!buffers.back()) {
      std::perror("korvane_scan_floor");
      return 1;
    }
  }
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      char* const buffer = buffers[t].get();
      for (;;) {
        const uint64_t block = next_block.fetch_add(1, std::memory_order_relaxed);
        size_t filled = 0;
        while (filled < kBlock) {
          const ssize_t n = ::pread(fd, buffer + filled, kBlock - filled,
                                    static_cast<off_t>(block * kBlock + filled));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) failed = true;
          if (n <= 0) break;
          filled += static_cast<size_t>(n);
        }
        floor_sweep(buffer, filled, counts[t]);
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
