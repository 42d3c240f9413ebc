#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need (only those
# that are missing), then configures and builds korvane incrementally in build/.
# Usage: scripts/setup.sh [extra-debian-package ...]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  g++ cmake make pkg-config
  libcurl4-openssl-dev libarchive-dev libzstd-dev libpcre2-dev
  nlohmann-json3-dev libspdlog-dev libgtest-dev
  python3 openssl p7zip-full zstd
  libisal-dev
  zlib1g-dev
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}" >&2
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq >&2
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

build_dir=${KORVANE_BUILD_DIR:-$root/build}
build_type=${KORVANE_BUILD_TYPE:-Release}
if [ ! -f "$build_dir/CMakeCache.txt" ] || [ -n "${KORVANE_CMAKE_ARGS:-}" ]; then
  echo "Configuring and building korvane in $build_dir..." >&2
  # shellcheck disable=SC2086 # the extra arguments are meant to split into words
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" ${KORVANE_CMAKE_ARGS:-} >/dev/null
fi
# The build log is shown only when the build fails: korvane's own messages stay readable.
mkdir -p "$build_dir"
if ! cmake --build "$build_dir" --parallel "$(nproc)" >"$build_dir/build.log" 2>&1; then
  cat "$build_dir/build.log" >&2
  echo "The build failed; the log above is also in $build_dir/build.log" >&2
  exit 1
fi
