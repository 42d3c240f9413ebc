#!/usr/bin/env bash
# Times extracting a ~1 GB dump from a Deflate ZIP: korvane's extraction stage beside
# `bsdtar -xOf` (the same library's own tool) and `unzip -p`, each writing a file, with a warm
# page cache. Prints seconds, MB/s, ratios and korvane's peak RSS.
# Usage: bench/extract.sh [SIZE_MB]   (default: 1000)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" time zip unzip libarchive-tools
build=${KORVANE_BUILD_DIR:-$root/build}
size=${1:-1000}
data="$root/bench-data"
mkdir -p "$data/extract"
dump="$data/dump-$size.sql"
[ -f "$dump" ] || "$build/korvane_gen_dump" "$size" "$dump"
archive="$data/dump-$size.zip"
if [ ! -f "$archive" ]; then
  (cd "$data" && ln -sf "dump-$size.sql" world.sql && zip -q -6 "$archive" world.sql && rm world.sql)
fi
cat "$archive" >/dev/null
bytes=$(stat -c %s "$dump")

best() {  # best of 3: prints "seconds peak_rss_kb"
  local best="" rss=""
  for _ in 1 2 3; do
    rm -f "$data/extract/world.sql"
    (cd "$data/extract" && /usr/bin/time -o "$data/time.txt" -f "%e %M" bash -c "$1")
    read -r t m < "$data/time.txt"
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$t; rss=$m; fi
  done
  echo "$best $rss"
}

read -r k k_rss < <(best "'$build/korvane_extract' '$archive'")
cmp -s "$data/extract/world.sql" "$dump" || { echo "korvane's extraction differs from the dump" >&2; exit 1; }
read -r b _ < <(best "bsdtar -xOf '$archive' > world.sql")
read -r u _ < <(best "unzip -p '$archive' > world.sql")
rm -f "$data/extract/world.sql"
awk -v k="$k" -v b="$b" -v u="$u" -v n="$bytes" -v rss="$k_rss" 'BEGIN {
  printf "%-16s %8s %8s %8s\n", "extractor", "seconds", "MB/s", "ratio"
  printf "%-16s %8.2f %8.0f %8.2f\n", "korvane", k, n / 1e6 / k, 1
  printf "%-16s %8.2f %8.0f %8.2f\n", "bsdtar -xOf", b, n / 1e6 / b, b / k
  printf "%-16s %8.2f %8.0f %8.2f\n", "unzip -p", u, n / 1e6 / u, u / k
  printf "korvane / bsdtar: %.2f, peak RSS %.1f MB\n", k / b, rss / 1024 }'
