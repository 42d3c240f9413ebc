#!/usr/bin/env bash
# Checks the release archive on a fresh root of a Debian release (see fresh_debian.sh), where
# nothing is installed but the minimal system: from the unpacked archive, korvane shows its
# version and its help, `man -l` shows its page, and `-i` on a generated dump and on a ZIP of it
# in each method but PPMd gives the same document and binary table as the regular build, with
# nothing but glibc; without libcurl, the download road fails with the error that names it, and
# a PPMd entry with the one that names libarchive. Then, with libcurl and the CA certificates
# installed, the download road runs against a local HTTPS server, reached through a proxy on
# this machine (the root shares its network), checks the asset's SHA-256 with libcrypto and
# gives the same document again; and once more with the GnuTLS build of libcurl alone, where
# the release has it.
#
# On a release whose glibc is older than 2.34 the binary cannot start; there the check is that
# it refuses with the dynamic loader's message that names the glibc version it needs.
#
# Usage: scripts/check_archive.sh RELEASE [ARCHIVE]
#   RELEASE  bullseye, bookworm, trixie or testing (11, 12 and 13 are taken too)
#   ARCHIVE  the archive to check, SHA256SUMS beside it; by default the one that
#            scripts/release.sh left in build-release/dist/
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: scripts/check_archive.sh RELEASE [ARCHIVE]" >&2
  exit 2
fi
release=$1
archive=${2:-}
if [ -z "$archive" ]; then
  archive=$(find "${KORVANE_RELEASE_DIR:-$root/build-release}/dist" -maxdepth 1 \
    -name 'korvane-*-x86_64-linux.tar.gz' 2>/dev/null | head -n 1)
  if [ -z "$archive" ]; then
    echo "No release archive in build-release/dist: run scripts/release.sh first" >&2
    exit 1
  fi
fi
archive=$(cd "$(dirname "$archive")" && pwd)/$(basename "$archive")
(cd "$(dirname "$archive")" && sha256sum --check --status SHA256SUMS) || {
  echo "$archive does not match the SHA256SUMS beside it" >&2
  exit 1
}

# The regular build gives the reference, and the dump generator the input. The ZIPs are made
# with the tests' own writer (7-Zip and zstd behind some of its methods).
"$root/scripts/setup.sh" --no-build
"$root/scripts/setup.sh" --korvane
build_dir=${KORVANE_BUILD_DIR:-$root/build}
cmake --build "$build_dir" --target korvane_gen_dump >/dev/null

out=$(mktemp -d "${TMPDIR:-/var/tmp}/korvane-archive.XXXXXX")
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$out"
}
trap cleanup EXIT
cp "$archive" "$out/"
"$build_dir/korvane_gen_dump" 2 "$out/dump.sql" >/dev/null
"$build_dir/korvane" -i "$out/dump.sql" -o "$out/expected.json" -b "$out/expected.bin" 2>/dev/null
mkdir "$out/zips"
for method in stored deflate deflate64 bzip2 lzma xz zstd ppmd; do
  printf '{"entries": [{"name": "world.sql", "src": "%s", "method": "%s"}]}' "$out/dump.sql" \
    "$method" >"$out/spec.json"
  python3 "$root/tests/fixtures/make_zip.py" "$out/zips/$method.zip" "$out/spec.json"
done
rm "$out/spec.json"

# A test CA and a server certificate for the hosts the download road asks; the proxy serves
# the latest release, a redirect to the asset and the asset (the deflate ZIP).
(
  cd "$out"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=korvane test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req "${ec[@]}" -keyout server.key -out server.csr -subj /CN=localhost
  printf '%s\n' "subjectAltName=DNS:api.github.com,DNS:github.com,DNS:objects.githubusercontent.com" \
    basicConstraints=CA:FALSE extendedKeyUsage=serverAuth >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
    -days 2 -extfile ext.cnf
) >"$out/certs.log" 2>&1 || {
  cat "$out/certs.log" >&2
  exit 1
}
release_path=/repos/ACEmulator/ACE-World-16PY-Patches/releases/latest
asset_path=/ACEmulator/ACE-World-16PY-Patches/releases/download/v1/db.zip
digest=$(sha256sum "$out/zips/deflate.zip" | cut -d' ' -f1)
cat >"$out/routes.json" <<EOF
{"$release_path": {"body": "{\"assets\": [{\"name\": \"db.zip\", \"digest\": \"sha256:$digest\", \"browser_download_url\": \"https://github.com$asset_path\"}]}"},
 "$asset_path": {"redirect": "https://objects.githubusercontent.com/asset/db.zip"},
 "/asset/db.zip": {"body_file": "$out/zips/deflate.zip"}}
EOF
python3 "$root/tests/fixtures/https_server.py" --proxy --spec "$out/routes.json" \
  --cert "$out/server.pem" --key "$out/server.key" --port-file "$out/port" \
  --log "$out/requests.log" &
server=$!
for _ in $(seq 100); do
  [ -f "$out/port" ] && break
  sleep 0.1
done
[ -f "$out/port" ] || {
  echo "The test HTTPS server did not start" >&2
  exit 1
}
port=$(<"$out/port")

check=$(cat <<'EOF'
set -euo pipefail
. scripts/lib/steps.sh
fail() { echo "check_archive: $*" >&2; exit 1; }
port=$1
cd /tmp
tar -xzf /out/korvane-*-x86_64-linux.tar.gz
folder=$(echo /tmp/korvane-*-x86_64-linux)
korvane=$folder/korvane
echo "ldd $korvane:"
ldd "$korvane" || true

glibc=$(getconf GNU_LIBC_VERSION | cut -d' ' -f2)
if [ "$(printf '%s\n' "$glibc" 2.34 | sort -V | head -n 1)" != 2.34 ]; then
  status=0
  "$korvane" --version >/tmp/out 2>/tmp/err || status=$?
  [ "$status" -ne 0 ] && grep -q "version .GLIBC_2\.3[2-4]' not found" /tmp/err ||
    fail "with glibc $glibc, korvane did not refuse to start as expected: $(cat /tmp/err)"
  echo "glibc $glibc is older than 2.34: korvane refuses to start, saying: $(cat /tmp/err)"
  exit 0
fi

"$korvane" --version >/tmp/out || fail "--version"
grep -qx 'quarrybell-tools [0-9.]*' /tmp/out || fail "--version printed $(cat /tmp/out)"
"$korvane" --help >/tmp/out || fail "--help"
grep -qx 'Usage: korvane \[OPTIONS\]' /tmp/out || fail "--help printed $(cat /tmp/out)"

# The manual page, with man-db.
step_apt_install /tmp/man.log man-db
man -P cat -l "$folder/doc/korvane.1" >/tmp/page 2>/dev/null || fail "man -l failed"
grep -q '^NAME' /tmp/page || fail "man -l shows no page"
echo "man -l shows the page"

ldconfig -p >/tmp/libraries
if grep -q '^[[:space:]]*libarchive\.so\.13 ' /tmp/libraries; then fail "libarchive is installed already"; fi

# The local roads, with nothing but glibc.
same() { cmp -s "$1/doc.json" /out/expected.json && cmp -s "$1/doc.bin" /out/expected.bin; }
mkdir /tmp/sql && cd /tmp/sql
"$korvane" -i /out/dump.sql -o doc.json -b doc.bin 2>/tmp/err || fail "-i dump.sql: $(cat /tmp/err)"
same /tmp/sql || fail "-i dump.sql gives another document than the regular build"
for zip in /out/zips/*.zip; do
  method=$(basename "$zip" .zip)
  [ "$method" != ppmd ] || continue
  mkdir "/tmp/$method" && cd "/tmp/$method"
  "$korvane" -i "$zip" -o doc.json -b doc.bin 2>/tmp/err || fail "-i $method.zip: $(cat /tmp/err)"
  same "/tmp/$method" || fail "-i $method.zip gives another document than the regular build"
done
echo "-i on the dump and on a ZIP of it in each method but PPMd: the regular build's document"

# The roads that need a library that is not installed say which, and what else to do.
mkdir /tmp/ppmd && cd /tmp/ppmd
status=0
"$korvane" -i /out/zips/ppmd.zip -o doc.json 2>/tmp/err || status=$?
[ "$status" -eq 1 ] &&
  grep -q '^Error: .*extracting a PPMd entry needs libarchive (libarchive.so.13), which is not installed: install it, or give --input' /tmp/err ||
  fail "a PPMd entry without libarchive: $(cat /tmp/err)"
# Hides a library from the dynamic loader (its file and the SONAME's link go aside, and the
# loader's cache is made anew), or brings back every library hidden.
hide() {
  local link file
  link=$(ldconfig -p | sed -n "s/^[[:space:]]*$1 (.*) => //p" | head -n 1)
  [ -n "$link" ] || return 1
  file=$(readlink -f "$link")
  mkdir -p /tmp/hidden
  printf '%s\n%s\n' "$link" "$file" >>/tmp/hidden/list
  mv "$link" "$file" /tmp/hidden/ 2>/dev/null || mv "$link" /tmp/hidden/
  ldconfig
}
unhide() {
  local path
  while read -r path; do
    [ ! -e "/tmp/hidden/$(basename "$path")" ] || mv "/tmp/hidden/$(basename "$path")" "$path"
  done </tmp/hidden/list
  rm -f /tmp/hidden/list
  ldconfig
}
# git, which the root comes with, brings libcurl-gnutls: it is hidden, so that the download road
# meets a system without libcurl.
gnutls=no
if hide libcurl-gnutls.so.4; then gnutls=yes; fi
mkdir /tmp/offline && cd /tmp/offline
status=0
"$korvane" 2>/tmp/err || status=$?
[ "$status" -eq 1 ] &&
  grep -qx 'Error: downloading needs libcurl (libcurl.so.4 or libcurl-gnutls.so.4), which is not installed: install it, or give --input' /tmp/err ||
  fail "the download road without libcurl: $(cat /tmp/err)"
sed -n '/^Error: /p' /tmp/err
[ -z "$(ls -A)" ] || fail "the download road without libcurl left files: $(ls -A)"
if [ "$gnutls" = yes ]; then unhide; fi

# The download road, with libcurl (its package is libcurl4t64 from Debian 13 on) and the CA
# certificates, against the local server through the proxy on this machine; the asset's
# digest makes it load libcrypto too.
curl_package=libcurl4
if apt-cache show libcurl4t64 >/dev/null 2>&1; then curl_package=libcurl4t64; fi
step_apt_install /tmp/curl.log "$curl_package" ca-certificates
download() {
  mkdir "$1" && cd "$1"
  HTTPS_PROXY=http://127.0.0.1:$port SSL_CERT_FILE=/out/ca.pem "$korvane" -o doc.json -b doc.bin \
    2>/tmp/err || fail "the download road with $2: $(cat /tmp/err)"
  same "$1" || fail "the download road with $2 gives another document than the regular build"
  [ "$(ls -A)" = "$(printf 'doc.bin\ndoc.json')" ] || fail "the download road left files: $(ls -A)"
  echo "the download road, with $2: the regular build's document"
}
download /tmp/online "$curl_package"
# Without libcurl.so.4, the GnuTLS build of libcurl serves, where the system has it.
if [ "$gnutls" = yes ]; then
  hide libcurl.so.4 || fail "libcurl.so.4 is not installed"
  download /tmp/online-gnutls libcurl-gnutls.so.4
  unhide
fi
echo "The release archive works on this root."
EOF
)
start=$SECONDS
"$root/scripts/fresh_debian.sh" --out "$out" "$release" bash -c "$check" sh "$port"
echo "release $release: archive checked in $((SECONDS - start)) s" >&2
