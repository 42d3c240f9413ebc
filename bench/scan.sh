#!/usr/bin/env bash
# Times `korvane -i` on generated dumps of 150 MB and 1 GB with a warm page cache, beside
# `wc -l` on the same file, and prints throughput, the ratio to wc and the peak RSS.
# Usage: bench/scan.sh [SIZE_MB ...]   (default: 150 1000)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" time
build=${KORVANE_BUILD_DIR:-$root/build}
data="$root/bench-data"
mkdir -p "$data"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(150 1000)

best_of() {  # best_of N cmd... -> prints "seconds max_rss_kb" of the fastest run
  local n=$1; shift
  local best="" rss=""
  for _ in $(seq "$n"); do
    local out
    /usr/bin/time -o "$data/time.txt" -f "%e %M" "$@" >/dev/null 2>&1
    out=$(tail -n 1 "$data/time.txt")
    local t=${out% *} m=${out#* }
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$t; rss=$m; fi
  done
  echo "$best $rss"
}

printf '%-8s %10s %10s %10s %8s %12s\n' size_MB korvane_s MB_per_s wc_l_s ratio peak_RSS_MB
for size in "${sizes[@]}"; do
  dump="$data/dump-$size.sql"
  [ -f "$dump" ] || "$build/korvane_gen_dump" "$size" "$dump"
  bytes=$(stat -c %s "$dump")
  cat "$dump" >/dev/null  # warm the page cache
  read -r k_s k_rss < <(best_of 5 "$build/korvane" -i "$dump" -o "$data/out.json")
  read -r w_s _ < <(best_of 5 wc -l "$dump")
  awk -v size="$size" -v b="$bytes" -v k="$k_s" -v w="$w_s" -v rss="$k_rss" 'BEGIN {
    printf "%-8s %10.3f %10.0f %10.3f %8.2f %12.1f\n", size, k, (k > 0 ? b / 1e6 / k : 0), w, (w > 0 ? k / w : 0), rss / 1024 }'
done
