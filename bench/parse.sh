#!/usr/bin/env bash
# The row readers alone, on one core: korvane_parse_bench on the statement lines of the dumps of
# bench/scan.sh (real, tables, random; generated when missing), in memory, beside the floor's
# sweep of the same bytes. Prints the CPU model and the figures in GB/s, the best of RUNS runs.
# Usage: bench/parse.sh [RUNS]   (default: 7)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
build=${KORVANE_BUILD_DIR:-$root/build}
data="$root/bench-data"
mkdir -p "$data"
runs=${1:-7}

echo "CPU: $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(nproc) cores, one used"
dumps=()
for spec in real:150 tables:150 random:300; do
  shape=${spec%:*} size=${spec#*:}
  dump="$data/$shape-$size.sql"
  [ -f "$dump" ] || "$build/korvane_gen_dump" --shape "$shape" "$size" "$dump"
  dumps+=("$dump")
done
# One CPU of this process's affinity mask, so that the figures are those of one core.
cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
taskset -c "$cpu" "$build/korvane_parse_bench" --runs "$runs" "${dumps[@]}"
