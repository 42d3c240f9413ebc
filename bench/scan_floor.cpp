// The least a scan of a dump can cost on this machine: reads FILE with as many threads as the
// scan uses, each taking the next block (128 KiB unless told otherwise) and reading it with
// pread into a buffer of its own, and sweeps every block once with SSE2 while it sits in the
// core's cache, counting the bytes that are not ASCII, the line feeds and the back-quotes (the
// test that every byte of a line that is not a statement goes through). It prints the three
// counts, so that the sweep cannot be left out, and nothing else.
//
// Usage: korvane_scan_floor [--threads N] [--block-kib K] FILE   (default: one thread per CPU
// the process may use)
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

// The block that one pread fills. It and the page-cache pages that it is copied from must fit in
// L2 together: on an AMD EPYC (Zen 3, 512 KiB of L2) 256 KiB blocks take 2.5 times as long as
// 128 KiB ones, and 64 KiB blocks were no faster than 128 KiB on the same machine.
constexpr size_t kDefaultBlockKiB = 128;

using korvane::bench::floor_sweep;
using Counts = korvane::bench::SweepCounts;

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = korvane::usable_cpus();
  size_t block_kib = kDefaultBlockKiB;
  while (argc >= 4 &&
         (std::strcmp(argv[1], "--threads") == 0 || std::strcmp(argv[1], "--block-kib") == 0)) {
    const unsigned long value = std::strtoul(argv[2], nullptr, 10);
    if (argv[1][2] == 't') {
      threads = static_cast<unsigned>(value);
    } else {
      block_kib = value;
    }
    argv += 2;
    argc -= 2;
  }
  if (argc != 2 || threads == 0 || block_kib == 0) {
    std::fprintf(stderr, "usage: %s [--threads N] [--block-kib K] FILE\n", argv[0]);
    return 2;
  }
  const size_t block_bytes = block_kib << 10;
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
    buffers.emplace_back(static_cast<char*>(std::aligned_alloc(4096, block_bytes)), &std::free);
    if (!buffers.back()) {
      std::perror("korvane_scan_floor");
      return 1;
    }
  }
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t, block_bytes] {
      char* const buffer = buffers[t].get();
      for (;;) {
        const uint64_t block = next_block.fetch_add(1, std::memory_order_relaxed);
        size_t filled = 0;
        while (filled < block_bytes) {
          const ssize_t n = ::pread(fd, buffer + filled, block_bytes - filled,
                                    static_cast<off_t>(block * block_bytes + filled));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) failed = true;
          if (n <= 0) break;
          filled += static_cast<size_t>(n);
        }
        floor_sweep(buffer, filled, counts[t]);
        if (filled < block_bytes) return;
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
