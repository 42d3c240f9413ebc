#!/usr/bin/env bash
# Checks the README's promise on a fresh root of a Debian release (see fresh_debian.sh): there,
# the run command prints the version after at most 15 lines, the README's test command prints
# as few before ctest's and passes with warnings as errors, and the package check passes, the
# package's build with warnings as errors too (its contents, the manual page, lintian); then,
# on a second fresh root of the same release, the package installs with apt, korvane runs, and
# `man korvane` shows its page.
#
# Usage: scripts/check_release.sh RELEASE   (bookworm or trixie; 12 and 13 are taken too)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ $# -ne 1 ]; then
  echo "usage: scripts/check_release.sh RELEASE" >&2
  exit 2
fi
release=$1

out=$(mktemp -d "${TMPDIR:-/var/tmp}/korvane-packages.XXXXXX")
trap 'rm -rf "$out"' EXIT

# On the first root, the README's commands as a new user meets them, then the package.
first_check=$(cat <<'EOF'
set -eo pipefail
# A new user sees a line a step: at most 15 lines come before the version, and before the first
# line of ctest.
lines_before() {
  local n
  n=$(grep -nE -m 1 "$1" "$2" | cut -d: -f1)
  if [ -z "$n" ] || [ "$n" -gt 16 ]; then
    echo "$3 printed ${n:+$((n - 1)) lines }before $4; at most 15 are expected" >&2
    exit 1
  fi
}
./scripts/run.sh --version 2>&1 | tee /tmp/run.log
lines_before '^quarrybell-tools ' /tmp/run.log "the run command" "the version"
KORVANE_CMAKE_ARGS=-DKORVANE_WERROR=ON ./scripts/test.sh 2>&1 | tee /tmp/test.log
lines_before '^(Internal ctest changing into directory|Test project) ' /tmp/test.log \
  "the test command" "ctest's first line"
KORVANE_CMAKE_ARGS=-DKORVANE_WERROR=ON bash scripts/check_package.sh
cp build-package/package/*.deb /out/
EOF
)
start=$SECONDS
"$root/scripts/fresh_debian.sh" --out "$out" "$release" bash -c "$first_check"
echo "release $release: tests and package checked in $((SECONDS - start)) s" >&2

# On the second root, the package alone brings what korvane needs.
installed_check=$(cat <<'EOF'
set -e
. scripts/lib/steps.sh
step_apt_install /var/tmp/install.log /out/*.deb man-db
korvane --version
# The libraries that korvane loads only when a road needs them come with the package.
for library in libcurl.so.4 libcrypto.so.3 libarchive.so.13; do
  ldconfig -p | grep -q "^[[:space:]]*$library " || { echo "$library is missing" >&2; exit 1; }
done
cd "$(mktemp -d)"
printf '%s\n' "INSERT INTO \`weenie\` VALUES (7,'Rat',10,'x');" \
  "INSERT INTO \`weenie_properties_float\` VALUES (1,7,64,0.5);" >dump.sql
document=$(korvane -i dump.sql -o -)
expected='{"7":{"name":"Rat","creature_type":0,"resists":{"slash":0.5}}}'
[ "$document" = "$expected" ] || { echo "korvane wrote $document" >&2; exit 1; }
man -P cat korvane | grep -q '^NAME' || { echo "man korvane shows no page" >&2; exit 1; }
echo "The installed package works."
EOF
)
start=$SECONDS
"$root/scripts/fresh_debian.sh" --out "$out" "$release" bash -c "$installed_check"
echo "release $release: package installed and run in $((SECONDS - start)) s" >&2
