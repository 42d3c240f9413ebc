#!/usr/bin/env bash
# Long lines: times `korvane -i` on dumps that are one line of SIZE MB (one INSERT of a table
# that the scan skips) and on dumps of the same size in ordinary lines (the published layout),
# on each road: a regular file, a pipe (`cat dump | korvane -i /dev/stdin`) and a ZIP archive
# of the dump (`zip -1`). Prints, best of RUNS: seconds, MB/s and peak RSS; for a one-line dump
# also its time per byte over the ordinary dump's on the same road, and its peak RSS over the
# length of its line.
# Usage: bench/long_lines.sh [SIZE_MB...]   (default: 50 100 200 300; RUNS=3)
# KORVANE=path/to/korvane times that binary instead of the one built here.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" time zip
build=${KORVANE_BUILD_DIR:-$root/build}
korvane=${KORVANE:-$build/korvane}
runs=${RUNS:-3}
data="$root/bench-data"
work="$data/long"
mkdir -p "$work"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(50 100 200 300)

echo "CPU: $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(nproc) cores"
echo "korvane: $korvane"

dump_of() {  # dump_of SHAPE SIZE_MB -> path of the generated dump
  local dump="$data/$1-$2.sql"
  [ -f "$dump" ] || "$build/korvane_gen_dump" --shape "$1" "$2" "$dump"
  echo "$dump"
}

zip_of() {  # zip_of DUMP -> path of an archive holding it as world.sql
  local archive="${1%.sql}.zip" stage="$data/stage"
  if [ ! -f "$archive" ]; then
    rm -rf "$stage" && mkdir -p "$stage"
    ln "$1" "$stage/world.sql" 2>/dev/null || cp "$1" "$stage/world.sql"
    (cd "$stage" && zip -q -1 "$archive" world.sql)
    rm -rf "$stage"
  fi
  echo "$archive"
}

# best ROAD INPUT -> "seconds peak_rss_kb" of the fastest of $runs runs, in $work
best() {
  local road=$1 input=$2 best="" rss="" out t m
  cat "$input" >/dev/null  # warm the page cache
  for _ in $(seq "$runs"); do
    rm -f "$work/world.sql" "$work/out.json"
    case $road in
      file | zip)
        (cd "$work" && /usr/bin/time -o "$work/time.txt" -f "%e %M" \
          "$korvane" -i "$input" -o out.json >/dev/null 2>&1) ;;
      pipe)
        (cd "$work" && cat "$input" | /usr/bin/time -o "$work/time.txt" -f "%e %M" \
          "$korvane" -i /dev/stdin -o out.json >/dev/null 2>&1) ;;
    esac
    out=$(tail -n 1 "$work/time.txt")
    t=${out% *} m=${out#* }
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$t rss=$m; fi
  done
  echo "$best $rss"
}

printf '%-5s %-8s %8s %8s %8s %12s %12s %14s\n' road dump size_MB seconds MB_per_s peak_RSS_MB \
  vs_ordinary RSS_per_line
for road in file pipe zip; do
  for size in "${sizes[@]}"; do
    ordinary=$(dump_of real "$size")
    line=$(dump_of line "$size")
    if [ "$road" = zip ]; then
      ordinary=$(zip_of "$ordinary") line=$(zip_of "$line")
    fi
    o_bytes=$(stat -c %s "$(dump_of real "$size")")
    l_bytes=$(stat -c %s "$(dump_of line "$size")")
    read -r o_s o_rss < <(best "$road" "$ordinary")
    read -r l_s l_rss < <(best "$road" "$line")
    awk -v road="$road" -v ob="$o_bytes" -v lb="$l_bytes" -v os="$o_s" -v orss="$o_rss" \
      -v ls="$l_s" -v lrss="$l_rss" 'BEGIN {
      printf "%-5s %-8s %8.0f %8.2f %8.0f %12.1f %12s %14s\n", road, "ordinary", ob / 1e6, os,
        (os > 0 ? ob / 1e6 / os : 0), orss / 1024, "", ""
      printf "%-5s %-8s %8.0f %8.2f %8.0f %12.1f %12.2f %14.2f\n", road, "one-line", lb / 1e6, ls,
        (ls > 0 ? lb / 1e6 / ls : 0), lrss / 1024, (os > 0 && ob > 0 ? (ls / lb) / (os / ob) : 0),
        lrss * 1024 / lb }'
  done
done
rm -f "$work/world.sql" "$work/out.json"
