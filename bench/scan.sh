#!/usr/bin/env bash
# Times `korvane -i DUMP -o out.json` on generated dumps of three shapes, with a warm page
# cache, beside `wc -l` on the same file, and prints throughput, the ratio to wc and peak RSS:
#   real    the published layout: an eighth of the bytes in the three tables that are read
#   tables  only those three tables, ids sorted, as a dump of just those tables gives
#   random  half the bytes in the three tables, object ids at random over 90,000 creatures
# Usage: bench/scan.sh [RUNS]   (default: 10 timed runs each, after 2 warm-up runs)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" time hyperfine
build=${KORVANE_BUILD_DIR:-$root/build}
data="$root/bench-data"
mkdir -p "$data"
runs=${1:-10}

# seconds of the fastest run, from hyperfine's JSON export
fastest() {
  hyperfine --style none --warmup 2 --runs "$runs" --export-json "$data/hf.json" "$@" >/dev/null 2>&1
  python3 -c 'import json,sys; print(min(json.load(open(sys.argv[1]))["results"][0]["times"]))' \
    "$data/hf.json"
}

printf '%-7s %8s %10s %9s %9s %7s %12s\n' shape size_MB korvane_s MB_per_s wc_l_s ratio peak_RSS_MB
for spec in real:150 tables:150 random:300; do
  shape=${spec%:*} size=${spec#*:}
  dump="$data/$shape-$size.sql"
  [ -f "$dump" ] || "$build/korvane_gen_dump" --shape "$shape" "$size" "$dump"
  bytes=$(stat -c %s "$dump")
  cat "$dump" >/dev/null  # warm the page cache
  k_s=$(fastest "'$build/korvane' -i '$dump' -o '$data/out.json'")
  w_s=$(fastest "wc -l '$dump'")
  /usr/bin/time -o "$data/time.txt" -f "%M" "$build/korvane" -i "$dump" -o "$data/out.json" 2>/dev/null
  rss=$(tail -n 1 "$data/time.txt")
  awk -v shape="$shape" -v b="$bytes" -v k="$k_s" -v w="$w_s" -v rss="$rss" 'BEGIN {
    printf "%-7s %8.1f %10.3f %9.0f %9.3f %7.2f %12.1f\n", shape, b / 1e6, k, b / 1e6 / k, w, k / w, rss / 1024 }'
done
