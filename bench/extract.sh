#!/usr/bin/env bash
# Times ZIP extraction with a warm page cache and prints seconds, ratios and peak RSS:
#   1. the extraction stage alone (korvane_extract), best of 3, on a dump of STAGE_MB zipped
#      by `zip -6`, beside `bsdtar -xOf` and `unzip -p`, each writing a file;
#   2. the whole run `korvane -i release.zip -o out.json` on a release-like archive (a dump
#      of RELEASE_MB zipped by `7z a -tzip -mm=Deflate`) beside `bsdtar -xf` of it;
#   3. the same dump as a Deflate64 archive (`7z a -tzip -mm=Deflate64`): the whole run
#      beside `7z x` of it.
# The whole runs take turns with the other tool and give the median of seven turns; the peak
# RSS is that of one more run of each.
# Usage: bench/extract.sh [STAGE_MB [RELEASE_MB]]   (defaults: 1000 150)
# KORVANE=path/to/korvane times that binary in the whole runs instead of the one built here.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" time zip unzip libarchive-tools
build=${KORVANE_BUILD_DIR:-$root/build}
korvane=${KORVANE:-$build/korvane}
size=${1:-1000}
release_size=${2:-150}
data="$root/bench-data"
work="$data/extract"
mkdir -p "$work"

dump_of() {  # dump_of SIZE_MB -> path of the generated dump
  local dump="$data/dump-$1.sql"
  [ -f "$dump" ] || "$build/korvane_gen_dump" "$1" "$dump"
  echo "$dump"
}

# zip_of SIZE_MB TOOL -> path of an archive holding the dump as world.sql
zip_of() {
  local dump archive stage
  dump=$(dump_of "$1")
  archive="$data/dump-$1-$2.zip"
  if [ ! -f "$archive" ]; then
    stage="$data/stage"
    rm -rf "$stage" && mkdir -p "$stage"
    ln "$dump" "$stage/world.sql" 2>/dev/null || cp "$dump" "$stage/world.sql"
    case $2 in
      zip) (cd "$stage" && zip -q -6 "$archive" world.sql) ;;
      Deflate | Deflate64) (cd "$stage" && 7z a -tzip "-mm=$2" "$archive" world.sql >/dev/null) ;;
    esac
    rm -rf "$stage"
  fi
  cat "$archive" >/dev/null  # warm the page cache
  echo "$archive"
}

best_of() {  # best_of N cmd... -> "seconds max_rss_kb" of the fastest run, each in a clean $work
  local n=$1; shift
  local best="" rss=""
  for _ in $(seq "$n"); do
    rm -f "$work/world.sql" "$work/out.json"
    (cd "$work" && /usr/bin/time -o "$data/time.txt" -f "%e %M" "$@" >/dev/null 2>&1)
    local out t m
    out=$(tail -n 1 "$data/time.txt")
    t=${out% *} m=${out#* }
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$t; rss=$m; fi
  done
  echo "$best $rss"
}

once() {  # once cmd... -> microseconds of one run in $work
  # Started from a process that spawns commands cheaply and times just the command: a shell
  # forks itself to start one, which on some machines takes 5-15 ms, and the `date` calls,
  # subshells and /usr/bin/time used before added some 20 ms to every run of either tool,
  # which pulled every ratio towards 1.
  python3 - "$work" "$@" <<'PY'
import subprocess, sys, time
start = time.perf_counter()
run = subprocess.run(sys.argv[2:], cwd=sys.argv[1], stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
elapsed = time.perf_counter() - start
if run.returncode != 0:
    sys.exit(f"{sys.argv[2]} failed")
print(round(elapsed * 1e6))
PY
}

peak_rss() {  # peak_rss cmd... -> max_rss_kb of one more run in $work
  (cd "$work" && /usr/bin/time -o "$data/time.txt" -f "%M" "$@" >/dev/null 2>&1)
  tail -n 1 "$data/time.txt"
}

median_of() {  # median_of microseconds, a line each, on stdin -> seconds of the median run
  sort -n | awk '{ t[NR] = $1 } END { printf "%.3f\n", t[int((NR + 1) / 2)] / 1e6 }'
}

same_as_dump() {  # the last run left the whole dump behind
  cmp -s "$work/world.sql" "$1" || { echo "$2: the extracted file differs from the dump" >&2; exit 1; }
}

row() {  # row NAME SECONDS RSS_KB BYTES BASE_SECONDS
  awk -v name="$1" -v t="$2" -v rss="$3" -v n="$4" -v base="$5" 'BEGIN {
    printf "  %-26s %8.2f %8.0f %8.2f %10.1f\n", name, t, (t > 0 ? n / 1e6 / t : 0),
      (base > 0 ? t / base : 0), rss / 1024 }'
}

header() {
  echo "$*"
  printf '  %-26s %8s %8s %8s %10s\n' command seconds MB/s ratio peak_MB
}

# 1. The extraction stage alone.
dump=$(dump_of "$size")
bytes=$(stat -c %s "$dump")
archive=$(zip_of "$size" zip)
read -r k k_rss < <(best_of 3 "$build/korvane_extract" "$archive")
same_as_dump "$dump" korvane_extract
read -r b b_rss < <(best_of 3 bash -c "bsdtar -xOf '$archive' > world.sql")
read -r u u_rss < <(best_of 3 bash -c "unzip -p '$archive' > world.sql")
header "Extraction stage, $size MB dump, zip -6 (ratio: time / korvane's)"
row korvane_extract "$k" "$k_rss" "$bytes" "$k"
row "bsdtar -xOf" "$b" "$b_rss" "$bytes" "$k"
row "unzip -p" "$u" "$u_rss" "$bytes" "$k"

# 2. and 3. Whole runs on release-like archives.
dump=$(dump_of "$release_size")
bytes=$(stat -c %s "$dump")
# The two commands take turns, so that a change in the machine's load or the system's writing
# back of earlier output falls on both; each run replaces the dump that the run before left.
rounds=7
for method in Deflate Deflate64; do
  archive=$(zip_of "$release_size" "$method")
  if [ "$method" = Deflate ]; then
    other="bsdtar -xf"
    other_cmd=(bsdtar -xf "$archive")
  else
    other="7z x"
    other_cmd=(7z x -y "$archive")
  fi
  rm -f "$work/k.txt" "$work/o.txt"
  sync  # what the runs before wrote is on disk before the first turn
  for _ in $(seq "$rounds"); do
    once "$korvane" -i "$archive" -o out.json >>"$work/k.txt"
    same_as_dump "$dump" "korvane ($method)"
    once "${other_cmd[@]}" >>"$work/o.txt"
    same_as_dump "$dump" "$other"
  done
  k=$(median_of <"$work/k.txt")
  o=$(median_of <"$work/o.txt")
  k_rss=$(peak_rss "$korvane" -i "$archive" -o out.json)
  o_rss=$(peak_rss "${other_cmd[@]}")
  header "Whole run, $release_size MB dump, 7z -mm=$method, median of $rounds turns" \
    "(ratio: time / korvane's)"
  row "korvane -i -o out.json" "$k" "$k_rss" "$bytes" "$k"
  row "$other" "$o" "$o_rss" "$bytes" "$k"
done
rm -f "$work/world.sql" "$work/out.json" "$work/k.txt" "$work/o.txt"
