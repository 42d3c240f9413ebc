#!/usr/bin/env bash
# Times the extraction stage (korvane_extract) on one dump of DUMP_MB stored in a ZIP archive
# with each method korvane decodes, written by tests/fixtures/make_zip.py (Python's zlib, bz2
# and lzma, the zstd tool, 7-Zip for Deflate64 and PPMd). Prints the best of RUNS for each
# method, MB/s of output and peak RSS, and the CPU model. With KORVANE_EXTRACT_BEFORE set to
# another build's korvane_extract, that one is timed too, with the ratio of the two.
# Usage: bench/methods.sh [DUMP_MB [RUNS]]   (defaults: 60 3)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" time
build=${KORVANE_BUILD_DIR:-$root/build}
size=${1:-60}
runs=${2:-3}
data="$root/bench-data"
work="$data/methods"
mkdir -p "$work/run"
dump="$data/dump-$size.sql"
[ -f "$dump" ] || "$build/korvane_gen_dump" "$size" "$dump"
bytes=$(stat -c %s "$dump")

best() {  # best TOOL ARCHIVE -> "seconds peak_rss_kb"
  local best="" rss=""
  for _ in $(seq "$runs"); do
    rm -f "$work/run/world.sql"
    (cd "$work/run" && /usr/bin/time -o "$work/time.txt" -f "%e %M" "$1" "$2" >/dev/null 2>&1) ||
      { echo "$1 failed on $2" >&2; exit 1; }
    read -r t m <"$work/time.txt"
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$t; rss=$m; fi
  done
  cmp -s "$work/run/world.sql" "$dump" || { echo "$1: wrong content from $2" >&2; exit 1; }
  echo "$best $rss"
}

echo "CPU: $(lscpu | sed -n 's/^Model name: *//p'); dump: $size MB"
printf '%-10s %8s %8s %10s %10s %8s\n' method seconds MB/s peak_MB before_s ratio
for method in stored deflate deflate64 bzip2 lzma xz zstd ppmd; do
  archive="$work/$method-$size.zip"
  if [ ! -f "$archive" ]; then
    printf '{"entries": [{"name": "world.sql", "src": "%s", "method": "%s"}]}' "$dump" "$method" \
      >"$work/spec.json"
    python3 "$root/tests/fixtures/make_zip.py" "$archive" "$work/spec.json"
  fi
  cat "$archive" >/dev/null  # warm the page cache
  read -r t m < <(best "$build/korvane_extract" "$archive")
  b=0
  if [ -n "${KORVANE_EXTRACT_BEFORE:-}" ]; then
    read -r b _ < <(best "$KORVANE_EXTRACT_BEFORE" "$archive")
  fi
  awk -v n="$method" -v t="$t" -v m="$m" -v b="$b" -v bytes="$bytes" 'BEGIN {
    printf "%-10s %8.2f %8.0f %10.1f %10.2f %8.2f\n", n, t, bytes / 1e6 / t, m / 1024, b,
      (b > 0 ? t / b : 0) }'
done
rm -rf "$work/run"
