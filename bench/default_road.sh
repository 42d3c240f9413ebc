#!/usr/bin/env bash
# Times the default road (no --input) end to end against a local HTTPS proxy that serves the
# latest-release answer and a release-like archive (a RELEASE_MB dump of the published layout,
# zipped by `7z a -tzip -mm=Deflate`), once at RATE_MB megabytes a second and once unpaced,
# beside `curl` downloading the same asset through the same proxy at the same rate. Prints the
# best of RUNS, the ratio to curl and peak RSS, and the CPU model. With KORVANE_BEFORE set to
# another korvane binary, that one is timed too (an older build, for before-and-after figures).
# Usage: bench/default_road.sh [RELEASE_MB [RATE_MB [RUNS]]]   (defaults: 150 20 5)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" time curl p7zip-full
build=${KORVANE_BUILD_DIR:-$root/build}
size=${1:-150}
rate_mb=${2:-20}
runs=${3:-5}
data="$root/bench-data"
work="$data/road"
rm -rf "$work" && mkdir -p "$work/run"

dump="$data/dump-$size.sql"
[ -f "$dump" ] || "$build/korvane_gen_dump" "$size" "$dump"
archive="$data/dump-$size-Deflate.zip"
if [ ! -f "$archive" ]; then
  mkdir -p "$work/stage"
  ln "$dump" "$work/stage/world.sql" 2>/dev/null || cp "$dump" "$work/stage/world.sql"
  (cd "$work/stage" && 7z a -tzip -mm=Deflate "$archive" world.sql >/dev/null)
  rm -rf "$work/stage"
fi
cat "$archive" >/dev/null  # warm the page cache

# A throw-away CA and a certificate for the hosts the road reaches, served through the proxy.
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$work/ca.key" -out "$work/ca.pem" -days 1 \
  -subj "/CN=bench CA" -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
openssl req "${ec[@]}" -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=bench" 2>/dev/null
printf 'subjectAltName=DNS:api.github.com,DNS:github.com,DNS:objects.githubusercontent.com\n' \
  >"$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -out "$work/server.pem" -days 1 -extfile "$work/ext.cnf" 2>/dev/null

latest=/repos/ACEmulator/ACE-World-16PY-Patches/releases/latest
asset_url=https://objects.githubusercontent.com/asset/db.zip

serve() {  # serve RATE_BYTES (0: unpaced) -> starts the proxy, sets $port and $server
  python3 - "$work/spec.json" "$archive" "$1" "$latest" "$asset_url" <<'PY'
import json, sys
spec_path, archive, rate, latest, url = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
asset = {"browser_download_url": url, "name": "ACE-World-Database.sql.zip"}
route = {"body_file": archive}
if rate:
    route["rate"] = rate
json.dump({latest: {"body": json.dumps({"assets": [asset]})}, "/asset/db.zip": route},
          open(spec_path, "w"))
PY
  rm -f "$work/port"
  python3 "$root/tests/fixtures/https_server.py" --proxy --spec "$work/spec.json" \
    --cert "$work/server.pem" --key "$work/server.key" --port-file "$work/port" --log /dev/null &
  server=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  port=$(cat "$work/port")
}

best() {  # best NAME cmd... -> "seconds peak_rss_kb" of the fastest of $runs, each in an empty directory
  local best="" rss=""
  for _ in $(seq "$runs"); do
    rm -rf "$work/run" && mkdir -p "$work/run"
    (cd "$work/run" && HTTPS_PROXY="http://127.0.0.1:$port" SSL_CERT_FILE="$work/ca.pem" \
      /usr/bin/time -o "$work/time.txt" -f "%e %M" "$@" >/dev/null 2>"$work/err.txt") ||
      { cat "$work/err.txt" >&2; exit 1; }
    read -r t m <"$work/time.txt"
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$t; rss=$m; fi
  done
  echo "$best $rss"
}

echo "CPU: $(lscpu | sed -n 's/^Model name: *//p')"
echo "Archive: $(stat -c %s "$archive") bytes ($size MB dump, 7z -mm=Deflate)"
printf '%-22s %-12s %8s %8s %10s\n' rate command seconds ratio peak_MB
for rate in $((rate_mb * 1000000)) 0; do
  serve "$rate"
  label=$([ "$rate" -gt 0 ] && echo "$rate_mb MB/s" || echo unpaced)
  read -r c c_rss < <(best curl -sS --cacert "$work/ca.pem" -o asset.zip "$asset_url")
  read -r k k_rss < <(best "$build/korvane" -o out.json)
  rows=("curl $c $c_rss" "korvane $k $k_rss")
  if [ -n "${KORVANE_BEFORE:-}" ]; then
    read -r b b_rss < <(best "$KORVANE_BEFORE" -o out.json)
    rows+=("before $b $b_rss")
  fi
  for r in "${rows[@]}"; do
    read -r name t m <<<"$r"
    awk -v l="$label" -v n="$name" -v t="$t" -v c="$c" -v m="$m" \
      'BEGIN { printf "%-22s %-12s %8.3f %8.2f %10.1f\n", l, n, t, t / c, m / 1024 }'
  done
  kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true
done
