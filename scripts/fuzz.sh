#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, and runs each for SECONDS (default 60), one at a
# time, on its committed seeds plus what earlier runs found (build-fuzz/corpus/<target>/).
# Any crash, sanitizer report, broken property, leak, time-out or memory blow-up is a
# finding: its reproducer is kept under build-fuzz/findings/ and the script exits 1.
# Reproduce one with: build-fuzz/fuzz/<target> <reproducer>
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib/steps.sh
. "$root/scripts/lib/steps.sh"
seconds=${1:-60}
case $seconds in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;;
esac

build=${KORVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}
# What building korvane needs, clang with libFuzzer's runtime, and zlib for the inflater's
# comparison target. Each Debian release has its own clang: 14 on Debian 12, 19 on Debian 13.
case $(. /etc/os-release && echo "${VERSION_CODENAME:-}") in
  bookworm) clang_version=14 ;;
  *) clang_version=19 ;;
esac
KORVANE_BUILD_DIR=$build "$root/scripts/setup.sh" --korvane --no-build \
  "clang-$clang_version" "libclang-rt-$clang_version-dev" zlib1g-dev

mkdir -p "$build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "Configuring the fuzz targets in $build..." >&2
  CC=clang-$clang_version CXX=clang++-$clang_version cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; exit 1; }
fi
# On every core this process may use, as korvane's own build does.
step_run build "$build/build.log" "Building the fuzz targets" "Built the fuzz targets" \
  cmake --build "$build" --target korvane_fuzz_all --parallel "$(nproc)"

mapfile -t targets <"$build/fuzz/targets.txt"
mkdir -p "$build/findings" "$build/logs"
rm -rf "$build/tmp"
mkdir -p "$build/tmp"

total_runs=0
findings=0
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  mkdir -p "$corpus"
  dirs=("$corpus")
  if [ -d "$root/fuzz/corpus/$target" ]; then dirs+=("$root/fuzz/corpus/$target"); fi
  log=$build/logs/$target.log
  options=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2560
    -close_fd_mask=3 -artifact_prefix="$build/findings/$target-")
  if [ -f "$root/fuzz/$target.dict" ]; then options+=(-dict="$root/fuzz/$target.dict"); fi
  # A target's own limits (fuzz/<target>.options, flags separated by blanks) come last and win.
  if [ -f "$root/fuzz/$target.options" ]; then
    read -r -a own <"$root/fuzz/$target.options"
    options+=("${own[@]}")
  fi
  echo "fuzz: $target for ${seconds}s" >&2
  status=0
  # New inputs go to the first directory only, so the committed seeds stay as they are.
  TMPDIR=$build/tmp "$build/fuzz/$target" "${options[@]}" "${dirs[@]}" >"$log" 2>&1 ||
    status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  total_runs=$((total_runs + ${runs:-0}))
  if [ "$status" -ne 0 ]; then
    findings=$((findings + 1))
    reproducer=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    grep -E 'FUZZ FINDING|ERROR: |SUMMARY: |runtime error' "$log" | head -n 5 >&2 || true
    echo "fuzz: FINDING in $target (exit status $status): reproducer ${reproducer:-none written}; log $log" >&2
  fi
done

echo "fuzz: ${#targets[@]} targets, $total_runs executions, $findings findings"
[ "$findings" -eq 0 ]
