#!/usr/bin/env bash
# Builds the release archive of korvane for x86-64 Linux from the commit that HEAD names:
# korvane-VERSION-x86_64-linux.tar.gz and SHA256SUMS beside it, in build-release/dist/ (or
# $KORVANE_RELEASE_DIR/dist). The last line of its standard output is the archive's path.
#
# Usage: scripts/release.sh [--check-reproducible]
#   --check-reproducible  builds the archive a second time, from scratch in another folder,
#                         and fails unless the two archives are the same, byte for byte
#
# The archive holds one folder, korvane-VERSION-x86_64-linux/, with the binary, its manual page,
# the README, the design and fuzzing pages it links to and the copyright file. The binary is
# built with Debian's hardening flags and links every library statically, libstdc++ included,
# but glibc's own, libgcc_s (which glibc itself needs) and those it loads at run time (libcurl,
# libcrypto, libarchive); it has no RPATH, and its glibc symbol versions are no newer than
# GLIBC_2.34, so it runs on any x86-64 Linux whose glibc is 2.34 or later. The script checks all
# of this and fails otherwise.
#
# It runs on Debian 12, whose glibc sets that floor (on another machine, run it through
# `scripts/fresh_debian.sh --out DIR bookworm`). ISA-L, which Debian ships as a shared library
# only, is built from its Debian source package, fetched with apt-get through apt sources of
# the script's own (the machine's Debian sources as deb-src), never touching the machine's.
#
# Reproducible: the commit's time is SOURCE_DATE_EPOCH, and the archive's entries are sorted,
# owned by root, dated at that time and compressed without a name or a time.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib/steps.sh
. "$root/scripts/lib/steps.sh"

check_reproducible=no
case ${1:-} in
  '') ;;
  --check-reproducible) check_reproducible=yes ;;
  *)
    echo "usage: scripts/release.sh [--check-reproducible]" >&2
    exit 2
    ;;
esac

# The glibc of the release that builds sets the oldest glibc the binary runs on.
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [ "$release" != bookworm ]; then
  echo "scripts/release.sh builds on Debian 12 (bookworm), whose glibc 2.36 gives symbol" \
    "versions up to GLIBC_2.34; this machine runs ${release:-another system}." >&2
  echo "Run it in a fresh Debian 12 root: scripts/fresh_debian.sh --out DIR bookworm" \
    "bash -c 'scripts/release.sh && cp build-release/dist/* /out/'" >&2
  exit 1
fi

# ISA-L's Debian source package, pinned: the archive's bytes depend on it.
isal_source=libisal
isal_version=2.30.0-5
glibc_floor=2.34

release_dir=${KORVANE_RELEASE_DIR:-$root/build-release}
mkdir -p "$release_dir"
release_dir=$(cd "$release_dir" && pwd)
umask 022

"$root/scripts/setup.sh" --korvane --no-build dpkg-dev nasm autoconf automake libtool git

commit=$(git -C "$root" rev-parse --verify HEAD)
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct "$commit")
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "The archive is built from commit ${commit:0:12}; the changes not committed are not in it." >&2
fi

# ISA-L's source, through apt sources of our own: the machine's Debian sources with deb-src in
# place of deb, and apt's lists and cache in the release folder.
fetch_isal_source() {
  local sources=$release_dir/sources dsc
  dsc=$sources/${isal_source}_$isal_version.dsc
  if [ -f "$dsc" ] && [ -d "$sources/extracted" ]; then return; fi
  local apt_dir=$release_dir/apt f
  rm -rf "$apt_dir" "$sources"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
    "$sources"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -Eq '^[^#]*/debian/?([[:space:]]|$)' "$f" || continue
    # One-line entries "deb [options] URI suite ..." and deb822 stanzas "Types: deb".
    sed -E -e 's/^deb([[:space:]])/deb-src\1/' \
      -e 's/^Types:([[:space:]]+)deb([[:space:]]*)$/Types:\1deb-src\2/' "$f" \
      >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  if [ -z "$(ls -A "$apt_dir/sources.list.d")" ]; then
    echo "No Debian apt sources found on this machine to fetch ISA-L's source from" >&2
    exit 1
  fi
  local apt_options=(-o "Dir::Etc::SourceList=/dev/null"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d" -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
  step_run none "$release_dir/source.log" "Fetching ISA-L's Debian source $isal_version" \
    "Fetched ISA-L's Debian source $isal_version" \
    sh -c 'cd "$1" && shift && apt-get "$@" -q update && apt-get "$@" -q source "$0"' \
    "$isal_source=$isal_version" "$sources" "${apt_options[@]}"
  mv "$sources/$isal_source-${isal_version%-*}" "$sources/extracted"
}

# ISA-L as a static library, with Debian's hardening flags, installed into PREFIX. It takes
# minutes, so a build is kept in PREFIX and used again while its source and flags stay the
# same.
build_isal() {
  local work=$1 prefix=$2 cflags cppflags
  flags() { (cd "$1" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$2"); }
  local stamp
  stamp="$isal_version $(flags "$release_dir/sources/extracted" CPPFLAGS)"
  stamp+=" $(flags "$release_dir/sources/extracted" CFLAGS)"
  if [ -f "$prefix/lib/libisal.a" ] && [ "$(cat "$prefix/stamp" 2>/dev/null)" = "$stamp" ]; then
    return
  fi
  rm -rf "$work" "$prefix"
  cp -a "$release_dir/sources/extracted" "$work"
  # Asked for where the build runs, whose path -ffile-prefix-map then takes out of the objects.
  cppflags=$(flags "$work" CPPFLAGS)
  cflags=$(flags "$work" CFLAGS)
  step_run none "$work.log" "Building ISA-L $isal_version" "Built ISA-L $isal_version" \
    sh -c 'cd "$1" && autoreconf -fi &&
      ./configure --prefix="$2" --libdir="$2/lib" --disable-shared --enable-static --with-pic \
        CPPFLAGS="$3" CFLAGS="$4" &&
      make -j"$(nproc)" && make install' sh "$work" "$prefix" "$cppflags" "$cflags"
  printf '%s\n' "$stamp" >"$prefix/stamp"
  rm -rf "$work"
}

# One whole build of the archive in WORK, from the commit's files alone, with ISA-L from
# ISAL_PREFIX: WORK/dist holds the archive and SHA256SUMS.
build_archive() {
  local work=$1 isal_prefix=$2
  rm -rf "$work"
  mkdir -p "$work/tree" "$work/dist"
  git -C "$root" archive --format=tar "$commit" | tar -xf - -C "$work/tree"
  build_isal "$work/isa-l" "$isal_prefix"

  # The release binary: no tests, warnings as errors only when asked for. It is linked
  # stripped, so that the build ID, which the linker computes over what it writes, covers no
  # debugging information, which names the build's folders: without -g the build is quicker.
  DEB_CXXFLAGS_MAINT_STRIP=-g DEB_LDFLAGS_MAINT_APPEND=-Wl,--strip-all \
    PKG_CONFIG_PATH=$isal_prefix/lib/pkgconfig KORVANE_BUILD_DIR=$work/build \
    KORVANE_BUILD_TYPE=Release KORVANE_DEBIAN_FLAGS=1 \
    KORVANE_CMAKE_ARGS="-DKORVANE_TESTS=OFF -DKORVANE_STATIC=ON -DCMAKE_SKIP_RPATH=ON ${KORVANE_CMAKE_ARGS:-}" \
    "$work/tree/scripts/setup.sh" --korvane

  local binary=$work/build/korvane version name
  check_binary "$binary"
  version=$("$binary" --version)
  version=${version##* }
  name=korvane-$version-x86_64-linux

  local stage=$work/stage/$name
  mkdir -p "$stage/doc"
  cp "$binary" "$stage/korvane"
  # The pages keep their places in the tree, where the README's links find them.
  cp "$work/tree/README.md" "$work/tree/doc/copyright" "$stage/"
  cp "$work/tree/doc/korvane.1" "$work/tree/doc/design.md" "$work/tree/doc/fuzzing.md" \
    "$stage/doc/"
  find "$stage" -type d -exec chmod 0755 {} +
  find "$stage" -type f -exec chmod 0644 {} +
  chmod 0755 "$stage/korvane"
  (cd "$work/stage" && tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
    --mtime="@$SOURCE_DATE_EPOCH" -cf - "$name") | gzip -9n >"$work/dist/$name.tar.gz"
  (cd "$work/dist" && sha256sum "$name.tar.gz" >SHA256SUMS)
}

# The binary needs only glibc's own libraries and libgcc_s, at most the floor's glibc symbol
# versions, and has no RPATH.
check_binary() {
  local binary=$1 failed=0 needed versions newest
  needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
  for library in $needed; do
    case $library in
      libc.so.6 | libm.so.6 | libdl.so.2 | libpthread.so.0 | librt.so.1 | ld-linux-x86-64.so.2) ;;
      libgcc_s.so.1) ;;
      *)
        echo "The release binary needs $library, which is neither glibc's nor libgcc_s" >&2
        failed=1
        ;;
    esac
  done
  if readelf -d "$binary" | grep -Eq '\((RPATH|RUNPATH)\)'; then
    echo "The release binary has an RPATH or RUNPATH" >&2
    failed=1
  fi
  versions=$(objdump -T "$binary" | grep -Eo '\(?[A-Z][A-Z_]*_[0-9][0-9.]*\)?' | tr -d '()' | sort -u)
  if grep -Ev '^(GLIBC|GCC)_[0-9.]+$' <<<"$versions" | grep -q .; then
    echo "The release binary has symbol versions of other libraries:" \
      "$(grep -Ev '^(GLIBC|GCC)_' <<<"$versions" | tr '\n' ' ')" >&2
    failed=1
  fi
  newest=$(sed -n 's/^GLIBC_//p' <<<"$versions" | sort -V | tail -n 1)
  if [ "$(printf '%s\n' "$newest" "$glibc_floor" | sort -V | tail -n 1)" != "$glibc_floor" ]; then
    echo "The release binary needs GLIBC_$newest, newer than GLIBC_$glibc_floor:" >&2
    objdump -T "$binary" | grep -F "GLIBC_$newest" >&2
    failed=1
  fi
  if [ "$failed" -ne 0 ]; then exit 1; fi
}

fetch_isal_source
build_archive "$release_dir/work" "$release_dir/isa-l-$isal_version"
dist=$release_dir/dist
rm -rf "$dist"
mkdir -p "$dist"
cp "$release_dir"/work/dist/* "$dist/"
archive=$(echo "$dist"/*.tar.gz)

if [ "$check_reproducible" = yes ]; then
  # Everything again, ISA-L included, in other folders, so that no path of the first build
  # can leak into the archive unnoticed.
  rm -rf "$release_dir/isa-l-again"
  build_archive "$release_dir/work-again" "$release_dir/isa-l-again"
  again=$(echo "$release_dir"/work-again/dist/*.tar.gz)
  if ! cmp "$archive" "$again" >&2; then
    echo "Two builds of commit ${commit:0:12} gave different archives: $archive and $again" >&2
    exit 1
  fi
  echo "Two builds of commit ${commit:0:12} gave the same archive, byte for byte." >&2
  rm -rf "$release_dir/work-again" "$release_dir/isa-l-again"
fi

echo "Built $(basename "$archive") ($(stat -c %s "$archive") bytes) from commit ${commit:0:12}:" >&2
cat "$dist/SHA256SUMS" >&2
echo "$archive"
