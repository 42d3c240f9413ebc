/*
 * Works out how many CPUs the process can use at once, starting from its affinity mask and
 * lowering that count by the cgroup quotas it finds. usable_cpus reads the system's files and
 * walks from the process's own cgroup up to the root, while the parsing is left to two functions
 * that work on text alone. A file that cannot be opened, or a limit that does not parse, leaves
 * the count as it was.
 */
#include "support/cpus.h"

#include <errno.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvane {

namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned affinity_cpus() {
  // The mask may be larger than a cpu_set_t on machines with very many CPUs: grow until it fits.
  for (size_t cpus = CPU_SETSIZE; cpus <= (size_t{1} << 20); cpus *= 2) {
    const size_t size = CPU_ALLOC_SIZE(cpus);
    std::vector<unsigned char> storage(size);
    auto* set = reinterpret_cast<cpu_set_t*>(storage.data());
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      return count > 0 ? static_cast<unsigned>(count) : 1;
    }
    // EINVAL says that the kernel's mask needs more room; after any other error the answer is 1.
    if (errno != EINVAL) break;
  }
  return 1;
}

}  // namespace

std::optional<unsigned> cpus_of_cpu_max(std::string_view cpu_max) {
  // The parser below accepts a number only if it takes up the whole text, so a newline left on the
  // period would make it fail.
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  const size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = cpu_max.substr(0, space);
  const std::string_view period_text = cpu_max.substr(space + 1);
  uint64_t quota = 0;
  uint64_t period = 0;
  const auto parse = [](std::string_view text, uint64_t* value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size();
  };
  if (!parse(quota_text, &quota) || !parse(period_text, &period) || period == 0 || quota == 0) {
    return std::nullopt;  // "max", or a file of another form
  }
  // Part of a CPU counts as a whole one: 150000 over 100000 is (150000 + 99999) / 100000 = 2.
  const uint64_t cpus = (quota + period - 1) / period;
  return static_cast<unsigned>(std::min<uint64_t>(cpus, 1u << 20));
}

std::optional<std::string_view> cgroup_v2_path(std::string_view proc_self_cgroup) {
  while (!proc_self_cgroup.empty()) {
    const size_t end = proc_self_cgroup.find('\n');
    const std::string_view line = proc_self_cgroup.substr(0, end);
    // Dropping three characters keeps the slash: "0::/b" gives "/b". The result is a view into the
    // caller's text, which must outlive it.
    if (line.starts_with("0::/")) return line.substr(3);
    if (end == std::string_view::npos) break;
    proc_self_cgroup.remove_prefix(end + 1);
  }
  return std::nullopt;
}

unsigned usable_cpus() {
  unsigned cpus = affinity_cpus();
  const auto self = read_small_file("/proc/self/cgroup");
  if (!self) return cpus;
  const auto path = cgroup_v2_path(*self);
  if (!path) return cpus;
  // A quota anywhere above the process limits it too.
  std::string dir(*path);
  for (;;) {
    if (const auto text = read_small_file("/sys/fs/cgroup" + dir + "/cpu.max")) {
      if (const auto limit = cpus_of_cpu_max(*text)) cpus = std::min(cpus, std::max(*limit, 1u));
    }
    if (dir.empty() || dir == "/") break;
    const size_t slash = dir.rfind('/');
    // Goes up one level: "/a/b" becomes "/a", then "/". Keeping one character when the only slash
    // is the first lets the root be read before the loop ends.
    dir.resize(slash == 0 ? 1 : slash);
  }
  return std::max(cpus, 1u);
}

}  // namespace korvane
