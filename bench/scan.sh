#!/usr/bin/env bash
# Times `korvane -i DUMP -o out.json` on generated dumps of three shapes, with a warm page
# cache, beside `wc -l` and the scan's floor on the same file, and prints the CPU model,
# throughput, korvane's time as a ratio to each of the two (from the fastest runs, and from the
# median ones), and peak RSS:
#   real    the published layout: an eighth of the bytes in the three tables that are read
#   tables  only those three tables, ids sorted, as a dump of just those tables gives
#   random  half the bytes in the three tables, object ids at random over 90,000 creatures
# The floor (korvane_scan_floor) reads the file as the scan does, with as many threads, each
# taking 128 KiB blocks by pread, and sweeps every byte once for non-ASCII bytes, line feeds
# and back-quotes: what a scan costs on this machine before it matches a single tuple.
# The three commands take turns, run after run, so that a change in the machine's load or the
# system's writing back of earlier output falls on all three rather than on one of them.
# Each shape runs on 1, 2, 4, 8 and all of the CPUs this process may use (taskset), and also
# says how many CPUs korvane kept busy: its CPU time over its wall time.
# Usage: bench/scan.sh [RUNS]   (default: 10 timed turns, after 2 warm-up turns)
# KORVANE=path/to/korvane times that binary instead of the one built here (for a before and
# after on the same dumps and in the same conditions).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" time
build=${KORVANE_BUILD_DIR:-$root/build}
korvane=${KORVANE:-$build/korvane}
data="$root/bench-data"
mkdir -p "$data"
runs=${1:-10}

echo "CPU: $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(nproc) cores"
echo "korvane: $korvane"

# turns CMD ARGS... -- CMD ARGS... ...: the seconds of the fastest and of the median run of each
# command, in order ("min median" for each). Started from one process that spawns commands
# cheaply and times just the command.
turns() {
  python3 - "$runs" "$@" <<'PY'
import statistics, subprocess, sys, time
runs, commands = int(sys.argv[1]), [[]]
for arg in sys.argv[2:]:
    if arg == "--":
        commands.append([])
    else:
        commands[-1].append(arg)
times = [[] for _ in commands]
for turn in range(2 + runs):
    # Every other turn runs the commands in the reverse order, so that none always comes
    # right after the same one.
    order = list(range(len(commands)))
    if turn % 2:
        order.reverse()
    for i in order:
        start = time.perf_counter()
        run = subprocess.run(commands[i], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        if run.returncode != 0:
            sys.exit(f"{commands[i][0]} failed")
        if turn >= 2:
            times[i].append(elapsed)
print(" ".join(f"{min(t)} {statistics.median(t)}" for t in times))
PY
}

# The CPUs of this process's affinity mask, in order; each row below runs on the first N.
mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
counts=()
for n in 1 2 4 8; do [ "$n" -lt "${#cpus[@]}" ] && counts+=("$n"); done
counts+=("${#cpus[@]}")

printf '%-7s %5s %8s %10s %9s %8s %8s %7s %9s %11s %12s %9s %10s %8s %10s\n' shape cores \
  size_MB korvane_s MB_per_s wc_l_s floor_s vs_wc vs_floor floor_vs_wc peak_RSS_MB cpus_busy \
  median_s vs_wc_m vs_floor_m
for spec in real:150 tables:150 random:300; do
  shape=${spec%:*} size=${spec#*:}
  dump="$data/$shape-$size.sql"
  [ -f "$dump" ] || "$build/korvane_gen_dump" --shape "$shape" "$size" "$dump"
  bytes=$(stat -c %s "$dump")
  cat "$dump" >/dev/null  # warm the page cache
  for n in "${counts[@]}"; do
    on=$(IFS=,; echo "${cpus[*]:0:n}")
    read -r k_s k_m w_s w_m f_s f_m < <(turns taskset -c "$on" "$korvane" -i "$dump" \
      -o "$data/out.json" -- taskset -c "$on" wc -l "$dump" -- \
      taskset -c "$on" "$build/korvane_scan_floor" "$dump")
    # Peak RSS (KiB), and how many CPUs the run kept busy: its CPU time over its wall time, the
    # best of three runs.
    read -r rss busy < <(python3 - "$on" "$korvane" -i "$dump" -o "$data/out.json" <<'PY'
import os, resource, subprocess, sys, time
best, rss = 0.0, 0
for _ in range(3):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(["taskset", "-c"] + sys.argv[1:], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    best = max(best, cpu / wall)
    rss = after.ru_maxrss
print(rss, best)
PY
    )
    awk -v shape="$shape" -v n="$n" -v b="$bytes" -v k="$k_s" -v w="$w_s" -v f="$f_s" \
      -v rss="$rss" -v busy="$busy" -v km="$k_m" -v wm="$w_m" -v fm="$f_m" 'BEGIN {
      printf "%-7s %5d %8.1f %10.3f %9.0f %8.3f %8.3f %7.2f %9.2f %11.2f %12.1f %9.1f %10.3f %8.2f %10.2f\n",
        shape, n, b / 1e6, k, b / 1e6 / k, w, f, k / w, k / f, f / w, rss / 1024, busy, km,
        km / wm, km / fm }'
  done
done
