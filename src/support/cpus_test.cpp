/*
 * Checks the two text parsers against literal file contents, and the CPU count against the real
 * affinity mask of the running thread. The last test narrows that mask for a moment and puts it
 * back.
 */
#include "support/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string>

namespace korvane {
namespace {

TEST(CpusOfCpuMax, QuotaOverPeriodRoundedUp) {
  const struct {
    const char* text;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2u},
      {"150000 100000\n", 2u},
      {"50000 100000", 1u},
      {"1 100000\n", 1u},
      {"1500000 100000\n", 15u},
      {"", std::nullopt},
      {"100000\n", std::nullopt},
      {"x 100000\n", std::nullopt},
      {"100000 0\n", std::nullopt},
      {"0 100000\n", std::nullopt},
  };
  // The cases without a limit cover "max", a missing field, text that is no number, and a zero on
  // either side.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cpus_of_cpu_max(c.text), c.cpus);
  }
}

TEST(CgroupV2Path, FindsTheUnifiedLine) {
  EXPECT_EQ(cgroup_v2_path("0::/\n"), "/");
  EXPECT_EQ(cgroup_v2_path("0::/user.slice/session-2.scope\n"), "/user.slice/session-2.scope");
  EXPECT_EQ(cgroup_v2_path("12:cpu,cpuacct:/a\n0::/b\n"), "/b");
  EXPECT_EQ(cgroup_v2_path("12:cpu,cpuacct:/a\n"), std::nullopt);
  EXPECT_EQ(cgroup_v2_path(""), std::nullopt);
}

// The count follows the affinity mask of the thread that asks, as taskset sets it.
TEST(UsableCpus, KeepsToTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  const unsigned all = usable_cpus();
  EXPECT_GE(all, 1u);
  // A cgroup quota on the test machine may lower the count below the mask, so the mask is only an
  // upper bound.
  EXPECT_LE(all, static_cast<unsigned>(CPU_COUNT(&saved)));
  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) first = cpu;
  }
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned limited = usable_cpus();
  // The mask is restored before the result is judged, so a wrong count is reported with the thread
  // back on its own CPUs.
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(limited, 1u);
}

}  // namespace
}  // namespace korvane
