#!/usr/bin/env bash
# Builds the Debian package and checks it: it holds exactly the binary, the manual page (the
# page in the tree, compressed), README and the design and fuzzing pages it links to, the
# copyright file, the changelog and the lintian overrides; mandoc finds nothing to warn about
# in the page; lintian, run as an unprivileged user, reports no error and no warning, wherever
# the tree is (a private home included), and fails on a package with a planted error.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

deb=$("$root/scripts/package.sh" | tail -n 1)
echo "Checking $deb" >&2
failed=0

expected=$(printf '%s\n' \
  ./usr/bin/korvane \
  ./usr/share/doc/korvane/README.md \
  ./usr/share/doc/korvane/changelog.Debian.gz \
  ./usr/share/doc/korvane/copyright \
  ./usr/share/doc/korvane/doc/design.md \
  ./usr/share/doc/korvane/doc/fuzzing.md \
  ./usr/share/lintian/overrides/korvane \
  ./usr/share/man/man1/korvane.1.gz)
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
if [ "$actual" != "$expected" ]; then
  echo "The package's files differ from the expected ones (-expected +actual):" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  failed=1
fi

# The libraries that korvane loads at run time (libcurl, libcrypto, libarchive) are not in
# the binary's dynamic section, so the package must name them itself: by the name of the
# package that holds each on this Debian release (libcurl4 on 12, libcurl4t64 on 13).
depends=$(dpkg-deb -f "$deb" Depends)
for library in libcurl.so.4 libcrypto.so.3 libarchive.so.13; do
  package=$(dpkg-query --search "*/$library" | sed -n '1s/^\([^:]*\).*/\1/p')
  if [ -z "$package" ] || ! grep -Eq "(^|, )$package \\(>= " <<<"$depends"; then
    echo "The package does not depend on ${package:-the package of $library}: $depends" >&2
    failed=1
  fi
done

if ! dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/man/man1/korvane.1.gz | gzip -dc |
  cmp -s - "$root/doc/korvane.1"; then
  echo "The package's manual page is not doc/korvane.1" >&2
  failed=1
fi

if ! mandoc -T lint -W warning "$root/doc/korvane.1" >&2; then
  echo "mandoc reports problems in doc/korvane.1" >&2
  failed=1
fi

# lintian needs no privilege, and it warns when run as root: root runs it as nobody, on a copy
# of the package in a folder of its own under /tmp, and from that folder, so that lintian never
# needs to enter the tree or the caller's directory (a home such as /root is 0700). Prints
# lintian's report; fails as lintian does.
run_lintian() {
  local deb=$1 dir lintian=(lintian) status=0
  dir=$(mktemp -d /tmp/korvane-lintian.XXXXXX)
  cp "$deb" "$dir/"
  chmod 755 "$dir"
  chmod 644 "$dir/$(basename "$deb")"
  if [ "$(id -u)" -eq 0 ]; then
    lintian=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups
      env HOME="$dir" lintian)
  fi
  (cd "$dir" && "${lintian[@]}" --fail-on error,warning --display-info "$(basename "$deb")") ||
    status=$?
  rm -rf "$dir"
  return "$status"
}
if ! run_lintian "$deb" >&2; then
  echo "lintian reports problems in the package" >&2
  failed=1
fi

# The check itself, from a directory that nobody but its owner may enter, as a clone in /root
# is: the package passes there too, and a package with a planted error (its copyright file
# gone) fails.
private=$(mktemp -d "${TMPDIR:-/tmp}/korvane-private.XXXXXX")
trap 'rm -rf "$private"' EXIT
chmod 700 "$private"
cp "$deb" "$private/"
dpkg-deb -R "$deb" "$private/tree"
rm "$private/tree/usr/share/doc/korvane/copyright"
dpkg-deb --root-owner-group -b "$private/tree" "$private/planted.deb" >/dev/null
if ! (cd "$private" && run_lintian "$private/$(basename "$deb")" >"$private/good.log" 2>&1); then
  cat "$private/good.log" >&2
  echo "lintian fails when run from a private directory" >&2
  failed=1
fi
if (cd "$private" && run_lintian "$private/planted.deb" >"$private/planted.log" 2>&1); then
  echo "lintian accepts a package without its copyright file" >&2
  failed=1
elif ! grep -q 'no-copyright-file' "$private/planted.log"; then
  cat "$private/planted.log" >&2
  echo "lintian fails on the planted package for another reason than the planted error" >&2
  failed=1
fi

if [ "$failed" -ne 0 ]; then exit 1; fi
echo "The package is fine." >&2
