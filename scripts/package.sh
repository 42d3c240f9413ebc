#!/usr/bin/env bash
# Builds the Debian package of korvane in build-package/ (or $KORVANE_PACKAGE_DIR): a Release
# build with Debian's hardening flags, a stripped binary, the compressed manual page, README,
# copyright file and changelog. Installs the Debian packages it needs first. The last line of
# its standard output is the absolute path of the .deb. $KORVANE_CMAKE_ARGS adds arguments to
# CMake's configure step (-DKORVANE_WERROR=ON: warnings as errors).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${KORVANE_PACKAGE_DIR:-$root/build-package}

# The compiler and linker flags that Debian builds its packages with, all hardening included;
# they bring dpkg-dev, whose dpkg-shlibdeps CPack needs too. Warnings are errors only when the
# caller asks, whatever an earlier build left in the cache.
KORVANE_BUILD_DIR=$build_dir KORVANE_BUILD_TYPE=Release KORVANE_DEBIAN_FLAGS=1 \
  KORVANE_CMAKE_ARGS="-DKORVANE_TESTS=OFF -DKORVANE_WERROR=OFF -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON ${KORVANE_CMAKE_ARGS:-}" \
  "$root/scripts/setup.sh" --korvane file lintian mandoc

echo "Packaging korvane..." >&2
rm -f "$build_dir"/package/*.deb
if ! cpack --config "$build_dir/CPackConfig.cmake" -B "$build_dir/package" \
  >"$build_dir/package.log" 2>&1; then
  cat "$build_dir/package.log" >&2
  echo "Packaging failed; the log above is also in $build_dir/package.log" >&2
  exit 1
fi
debs=("$build_dir"/package/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "Expected one package in $build_dir/package, found: ${debs[*]}" >&2
  exit 1
fi
echo "${debs[0]}"
