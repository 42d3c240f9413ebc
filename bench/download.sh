#!/usr/bin/env bash
# Downloads a ~1 GB asset over HTTPS on loopback (the test server with a throw-away CA) with
# korvane's download stage (as is, and checking a SHA-256 as it does when the release publishes
# one) and with `curl -o`, and prints throughput and peak RSS.
# Usage: bench/download.sh [SIZE_MB]   (default: 1000)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" time curl
build=${KORVANE_BUILD_DIR:-$root/build}
size=${1:-1000}
data="$root/bench-data"
work="$data/download"
mkdir -p "$work"
dump="$data/dump-$size.sql"
[ -f "$dump" ] || "$build/korvane_gen_dump" "$size" "$dump"
bytes=$(stat -c %s "$dump")

# A throw-away CA and a certificate for 127.0.0.1.
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$work/ca.key" -out "$work/ca.pem" -days 1 \
  -subj "/CN=bench CA" -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
openssl req "${ec[@]}" -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > "$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -out "$work/server.pem" -days 1 -extfile "$work/ext.cnf" 2>/dev/null

printf '{"/asset.zip": {"body_file": "%s"}}' "$dump" > "$work/spec.json"
rm -f "$work/port"
python3 "$root/tests/fixtures/https_server.py" --spec "$work/spec.json" --cert "$work/server.pem" \
  --key "$work/server.key" --port-file "$work/port" --log /dev/null &
server=$!
trap 'kill $server 2>/dev/null' EXIT
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.1; done
url="https://127.0.0.1:$(cat "$work/port")/asset.zip"

best() {  # best of 3: prints "seconds peak_rss_kb"
  local best="" rss=""
  for _ in 1 2 3; do
    rm -f "$work/asset.zip"
    (cd "$work" && SSL_CERT_FILE="$work/ca.pem" /usr/bin/time -o "$work/time.txt" -f "%e %M" "$@" >/dev/null 2>&1)
    read -r t m < "$work/time.txt"
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$t; rss=$m; fi
  done
  echo "$best $rss"
}

read -r k k_rss < <(best "$build/korvane_download" "$url" asset.zip)
cmp -s "$work/asset.zip" "$dump" || { echo "korvane's download differs from the asset" >&2; exit 1; }
read -r s s_rss < <(best "$build/korvane_download" "$url" asset.zip "$(sha256sum "$dump" | cut -c1-64)")
cmp -s "$work/asset.zip" "$dump" || { echo "korvane's checked download failed" >&2; exit 1; }
read -r c c_rss < <(best curl -sS --cacert "$work/ca.pem" -o asset.zip "$url")
rm -f "$work/asset.zip"
awk -v k="$k" -v s="$s" -v c="$c" -v n="$bytes" -v kr="$k_rss" -v sr="$s_rss" -v cr="$c_rss" 'BEGIN {
  printf "%-16s %8s %8s %12s\n", "client", "seconds", "MB/s", "peak_RSS_MB"
  printf "%-16s %8.2f %8.0f %12.1f\n", "korvane", k, n / 1e6 / k, kr / 1024
  printf "%-16s %8.2f %8.0f %12.1f\n", "korvane SHA-256", s, n / 1e6 / s, sr / 1024
  printf "%-16s %8.2f %8.0f %12.1f\n", "curl -o", c, n / 1e6 / c, cr / 1024
  printf "korvane / curl time: %.2f, with SHA-256: %.2f\n", k / c, s / c }'
