#!/usr/bin/env bash
# Runs a command in a fresh Debian root of the given release, as a new user on a new machine
# would: a minimal root (debootstrap's minbase variant, with git added) holding a copy of this
# work tree's files (the committed and the untracked ones that git does not ignore) in
# /root/korvane, which is the command's working directory: inside root's home, which is 0700 as
# on a new machine, so that nothing run as another user may count on entering the tree. The command runs as root, with a
# time limit, in private mount, PID, IPC and UTS namespaces; it shares the machine's network so
# that apt-get can reach the archive.
#
# Usage: scripts/fresh_debian.sh [--out DIR] RELEASE COMMAND [ARG ...]
#   RELEASE   bullseye, bookworm, trixie or testing (11, 12 and 13 are taken too)
#   --out DIR a directory of the machine, seen in the root as /out (for what the command
#             leaves, such as a package to install in another fresh root)
#
# The root's apt sources are the machine's own Debian sources with their suites changed to the
# release's, so no mirror is named here. A pristine root is kept in $KORVANE_ROOT_CACHE
# (default /var/cache/korvane/roots) and made anew when it is missing or older than two weeks;
# every run works on a copy of it, so each starts from the same fresh state. Downloaded .deb
# files are kept beside it, so that a later run installs the same packages without fetching
# them again. The time limit is $KORVANE_ROOT_TIMEOUT (default 40m).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib/steps.sh
. "$root/scripts/lib/steps.sh"
usage() { echo "usage: scripts/fresh_debian.sh [--out DIR] RELEASE COMMAND [ARG ...]" >&2; exit 2; }

out=
if [ "${1:-}" = --out ]; then
  [ $# -ge 2 ] || usage
  out=$(cd "$2" && pwd)
  shift 2
fi
[ $# -ge 2 ] || usage
case $1 in
  11 | bullseye) release=bullseye ;;
  12 | bookworm) release=bookworm ;;
  13 | trixie) release=trixie ;;
  testing) release=testing ;;
  *) usage ;;
esac
shift

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh_debian.sh needs root: it runs debootstrap, chroot and unshare" >&2
  exit 1
fi

cache=${KORVANE_ROOT_CACHE:-/var/cache/korvane/roots}
base=$cache/$release
archives=$cache/$release-archives
mkdir -p "$cache" "$archives/partial"

# debootstrap itself comes from the machine's Debian.
if ! command -v debootstrap >/dev/null; then step_apt_install "$cache/packages.log" debootstrap; fi

# The machine's Debian sources: the one-line and the deb822 files that name a Debian archive.
# Their suites are named after the machine's release (bookworm, bookworm-updates,
# bookworm-security), so the release's name takes the place of the machine's.
host_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [ -z "$host_release" ]; then
  echo "This machine does not say which Debian release it runs (/etc/os-release)" >&2
  exit 1
fi
source_files=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  if grep -Eq '^[^#]*/debian/?([[:space:]]|$)' "$f"; then source_files+=("$f"); fi
done
if [ ${#source_files[@]} -eq 0 ]; then
  echo "No Debian apt sources found on this machine" >&2
  exit 1
fi
# debootstrap needs one mirror: the first URI of the main archive in those files.
mirror=$(sed -nE -e 's/^URIs:[[:space:]]*([^[:space:]]*\/debian\/?)([[:space:]].*)?$/\1/p' \
  -e 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]*\/debian\/?)[[:space:]].*/\2/p' \
  "${source_files[@]}" | head -n 1)
if [ -z "$mirror" ]; then
  echo "No Debian archive URI found in ${source_files[*]}" >&2
  exit 1
fi

# A pristine root is made under a temporary name and renamed when complete, so an interrupted
# debootstrap never leaves a root that looks usable.
if [ ! -f "$base/.complete" ] || [ -n "$(find "$base/.complete" -mtime +14)" ]; then
  rm -rf "$base.new" "$base"
  step_run info "$cache/$release-debootstrap.log" "Making a fresh Debian $release root" \
    "Made a fresh Debian $release root" \
    debootstrap --variant=minbase --include=git "$release" "$base.new" "$mirror"
  rm -f "$base.new"/etc/apt/sources.list "$base.new"/etc/apt/sources.list.d/*
  for f in "${source_files[@]}"; do
    sed -E "s/\\b$host_release(-[a-z]+)?\\b/$release\\1/g" "$f" \
      >"$base.new/etc/apt/sources.list.d/$(basename "$f")"
  done
  # debootstrap leaves its own downloads behind; the copies start with an empty cache.
  rm -f "$base.new"/var/cache/apt/archives/*.deb
  touch "$base.new/.complete"
  mv "$base.new" "$base"
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/korvane-$release.XXXXXX")
cleanup() {
  # The mounts lived in the command's own mount namespace and ended with it; refuse to delete
  # anything if one is still seen here.
  if grep -qF " $work/" /proc/self/mountinfo; then
    echo "Leaving $work in place: something is still mounted in it" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
cp -a "$base" "$work/root"
rm -f "$work/root/.complete"
cp /etc/resolv.conf "$work/root/etc/resolv.conf"
mkdir -p "$work/root/root/korvane"
chmod 700 "$work/root/root"
git -C "$root" ls-files -z --cached --others --exclude-standard |
  (cd "$root" && tar --null --no-recursion --ignore-failed-read -T - -cf - 2>/dev/null) |
  tar -xf - -C "$work/root/root/korvane"
if [ -n "$out" ]; then mkdir -p "$work/root/out"; fi

# Inside the namespaces: a /proc of the new PID namespace, the machine's devices, a fresh
# /dev/shm, the kept .deb files; then the root becomes the namespace's own root (pivot_root, not
# chroot, so that the command may make namespaces of its own, as some tests do) and the command
# runs with a clean environment.
inner=$(cat <<'EOF'
set -e
r=$1 archives=$2 out=$3
shift 3
mount --bind "$r" "$r"
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mount -t tmpfs -o mode=1777 tmpfs "$r/dev/shm"
mount --rbind /sys "$r/sys"
mount --bind "$archives" "$r/var/cache/apt/archives"
if [ -n "$out" ]; then mount --bind "$out" "$r/out"; fi
mkdir -p "$r/.old-root"
cd "$r"
pivot_root . .old-root
exec /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  TERM=dumb ${CI:+CI=$CI} /bin/sh -c 'umount -l /.old-root && rmdir /.old-root &&
    cd /root/korvane && exec "$@"' sh "$@"
EOF
)
echo "Running in a fresh Debian $release root: $*" >&2
status=0
timeout --kill-after=30 "${KORVANE_ROOT_TIMEOUT:-40m}" \
  unshare --mount --pid --ipc --uts --fork --kill-child -- \
  bash -c "$inner" sh "$work/root" "$archives" "$out" "$@" || status=$?
if [ "$status" -eq 124 ]; then echo "The command ran out of time in the $release root" >&2; fi
exit "$status"
