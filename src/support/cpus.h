#pragma once

#include <optional>
#include <string_view>

namespace korvane {

// How many CPUs this process may run on at once, as nproc counts them: the CPUs of its
// affinity mask, lowered to the CPU quota of its cgroup (and of every cgroup above it) where
// one is set. At least 1.
unsigned usable_cpus();

// The CPUs that a cgroup v2 "cpu.max" file allows ("QUOTA PERIOD", or "max PERIOD" for no
// limit): the quota over the period, rounded up. None where it sets no limit or cannot be read.
std::optional<unsigned> cpus_of_cpu_max(std::string_view cpu_max);

// The cgroup v2 path of this process ("/a/b") from the text of /proc/self/cgroup: the line
// "0::PATH". None where the process is in no cgroup v2 hierarchy.
std::optional<std::string_view> cgroup_v2_path(std::string_view proc_self_cgroup);

}  // namespace korvane
