#!/usr/bin/env bash
# Installs the Debian packages that are missing, then configures and builds korvane
# incrementally in build/ (or $KORVANE_BUILD_DIR).
#
# Usage: scripts/setup.sh [--korvane] [--no-build] [extra-debian-package ...]
#
# Without --korvane: every package that building, testing and benchmarking need, and every
# target. With --korvane: only what building and running korvane itself needs, and only the
# korvane target; when nothing has changed since the last such build it returns at once.
# With --no-build it stops once the packages are installed.
#
# KORVANE_DEBIAN_FLAGS=1 builds with the compiler and linker flags that Debian builds its
# packages with (dpkg-buildflags, all hardening included), which then stay in the build tree's
# cache; KORVANE_CMAKE_ARGS adds arguments to CMake's configure step.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib/steps.sh
. "$root/scripts/lib/steps.sh"

mode=all
build=yes
while [ $# -gt 0 ]; do
  case $1 in
    --korvane) mode=korvane ;;
    --no-build) build=no ;;
    *) break ;;
  esac
  shift
done

# What building and running korvane needs.
build_packages=(
  g++ cmake make pkg-config ca-certificates
  libcurl4-openssl-dev libarchive-dev libzstd-dev libbz2-dev liblzma-dev libpcre2-dev
  nlohmann-json3-dev libspdlog-dev libisal-dev libssl-dev
)
# What the tests, the benchmarks and the other tools need on top. 7-Zip (the `7z` command) is
# packaged as p7zip-full up to Debian 12 and as 7zip from Debian 13 on, where p7zip-full is
# only a transitional package.
case $(. /etc/os-release && echo "${VERSION_CODENAME:-}") in
  bookworm) seven_zip=p7zip-full ;;
  *) seven_zip=7zip ;;
esac
test_packages=(
  libgtest-dev zlib1g-dev
  python3 openssl "$seven_zip" zstd
)

packages=("${build_packages[@]}")
if [ "$mode" = all ]; then packages+=("${test_packages[@]}"); fi
if [ "${KORVANE_DEBIAN_FLAGS:-}" = 1 ]; then packages+=(dpkg-dev); fi
packages+=("$@")

build_dir=${KORVANE_BUILD_DIR:-$root/build}
build_type=${KORVANE_BUILD_TYPE:-Release}
mkdir -p "$build_dir"

# Packages. Asking dpkg about each package costs about a second, so the list found installed
# is kept in a stamp; it stays valid until the next package is installed or removed (dpkg
# rewrites its status file each time).
packages_stamp=$build_dir/packages.stamp
packages_known() {
  [ -f "$packages_stamp" ] && [ "$packages_stamp" -nt /var/lib/dpkg/status ] || return 1
  local known p
  known=$'\n'$(<"$packages_stamp")$'\n'
  for p in "${packages[@]}"; do
    [[ $known == *$'\n'"$p"$'\n'* ]] || return 1
  done
}
if ! packages_known; then
  missing=()
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    step_apt_install "$build_dir/packages.log" "${missing[@]}"
  fi
  printf '%s\n' "${packages[@]}" >"$packages_stamp"
fi

if [ "$build" = no ]; then exit 0; fi

# The build is up to date when it succeeded after the last change to any source, CMake file or
# script. The stamp is taken before the build starts, so that a file saved during the build
# still counts as newer.
build_stamp=$build_dir/korvane.stamp
watched=("$root/src" "$root/scripts" "$root/CMakeLists.txt")
if [ -d "$root/cmake" ]; then watched+=("$root/cmake"); fi
if [ "$mode" = korvane ] && [ -z "${KORVANE_CMAKE_ARGS:-}${KORVANE_DEBIAN_FLAGS:-}" ] &&
  [ -x "$build_dir/korvane" ] &&
  [ -f "$build_stamp" ] && [ -z "$(find "${watched[@]}" -newer "$build_stamp" -print -quit)" ]; then
  exit 0
fi

# Configure. The korvane build leaves the tests out of a new build tree (they need GoogleTest);
# the full build turns them on again.
cache=$build_dir/CMakeCache.txt
configure_args=()
if [ ! -f "$cache" ]; then
  if [ "$mode" = korvane ]; then configure_args+=(-DKORVANE_TESTS=OFF); fi
elif [ "$mode" = all ] && grep -q '^KORVANE_TESTS:BOOL=OFF$' "$cache"; then
  configure_args+=(-DKORVANE_TESTS=ON)
fi
# Debian's flags are asked for in the source tree, whose path -ffile-prefix-map then takes out
# of the objects. CMake reads no CPPFLAGS, so the preprocessor's flags go with the compiler's
# (korvane has no C source for CFLAGS). Given on the command line, they replace the cache's.
if [ "${KORVANE_DEBIAN_FLAGS:-}" = 1 ]; then
  debian_flags() { (cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
  configure_args+=("-DCMAKE_CXX_FLAGS=$(debian_flags CPPFLAGS) $(debian_flags CXXFLAGS)"
    "-DCMAKE_EXE_LINKER_FLAGS=$(debian_flags LDFLAGS)")
fi
if [ ! -f "$cache" ] || [ ${#configure_args[@]} -gt 0 ] || [ -n "${KORVANE_CMAKE_ARGS:-}" ]; then
  if [ "$mode" = all ]; then configure_args+=(-DKORVANE_TESTS=ON); fi
  echo "Configuring korvane in $build_dir..." >&2
  # shellcheck disable=SC2086 # the extra arguments are meant to split into words
  if ! cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" "${configure_args[@]}" \
    ${KORVANE_CMAKE_ARGS:-} >"$build_dir/configure.log" 2>&1; then
    cat "$build_dir/configure.log" >&2
    echo "Configuring failed; the log above is also in $build_dir/configure.log" >&2
    exit 1
  fi
fi

# Build. The build log is shown only when the build fails, so that korvane's own messages stay
# readable; meanwhile a terminal gets one line that follows the build's progress, and anything
# else a line of progress now and then.
build_args=(--build "$build_dir" --parallel "$(nproc)")
what="korvane and its tests"
if [ "$mode" = korvane ]; then
  build_args+=(--target korvane)
  what=korvane
fi
touch "$build_stamp.new"
step_run build "$build_dir/build.log" "Building $what" "Built $what" cmake "${build_args[@]}"
mv "$build_stamp.new" "$build_stamp"
