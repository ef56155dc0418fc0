#!/usr/bin/env bash
# Install and package check: `cmake --install` of a build into a temporary prefix puts
# the binary and the manual page in place, and the .deb that cpack builds holds both;
# the installed tool, and the packaged one, list the demo disk. As root the package is
# also installed with dpkg -i and purged again, unless a spindig package was there
# before (then it is left alone). A build with spindig-mount must install and package
# it and its manual page as well. Leaves nothing behind.
# Usage: package_test.sh [build-dir]   (default: build, configured and built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)

work=$(mktemp -d)
installed_by_us=0
cleanup() {
  if [ "$installed_by_us" = 1 ]; then dpkg_retry --purge spindig >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# dpkg, waiting while another installation holds its lock.
dpkg_retry() {
  local out
  for _ in $(seq 1 90); do
    if out=$(dpkg "$@" 2>&1); then printf '%s\n' "$out"; return 0; fi
    case $out in *lock*) sleep 2 ;; *) printf '%s\n' "$out" >&2; return 1 ;; esac
  done
  printf '%s\n' "$out" >&2
  return 1
}

"$build/spindig-mkimage" "$work/disk.img"
expected=$("$build/spindig" "$work/disk.img" -p1 -l 2>/dev/null)
[ -n "$expected" ] || fail "the built tool lists nothing"

# 1. cmake --install into a prefix.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -x "$work/prefix/bin/spindig" ] || fail "no bin/spindig in the prefix"
[ -f "$work/prefix/share/man/man1/spindig.1" ] || fail "no share/man/man1/spindig.1 in the prefix"
[ "$("$work/prefix/bin/spindig" "$work/disk.img" -p1 -l 2>/dev/null)" = "$expected" ] ||
  fail "the installed tool lists the demo disk differently"
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$work/prefix/share/man/man1/spindig.1" 2>&1)
  [ -z "$warnings" ] || fail "the manual page has roff warnings: $warnings"
  MANWIDTH=80 man -l "$work/prefix/share/man/man1/spindig.1" 2>/dev/null | grep -q 'EXIT STATUS' ||
    fail "man does not show the manual page"
fi
echo "install: binary and manual page in the prefix; the installed tool lists the demo disk"
with_mount=0
[ -x "$build/spindig-mount" ] && with_mount=1
if [ "$with_mount" = 1 ]; then
  [ -x "$work/prefix/bin/spindig-mount" ] || fail "no bin/spindig-mount in the prefix"
  [ -f "$work/prefix/share/man/man1/spindig-mount.1" ] ||
    fail "no share/man/man1/spindig-mount.1 in the prefix"
  grep -q '^USAGE: ' <<<"$("$work/prefix/bin/spindig-mount" --help 2>&1 || true)" ||
    fail "the installed spindig-mount does not print its usage"
  if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$work/prefix/share/man/man1/spindig-mount.1" 2>&1)
    [ -z "$warnings" ] || fail "the spindig-mount manual page has roff warnings: $warnings"
  fi
  echo "install: spindig-mount and its manual page in the prefix; it runs"
fi

# 2. The Debian package.
(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/spindig_*.deb)
contents=$(dpkg-deb -c "$deb")
grep -q '\./usr/bin/spindig$' <<<"$contents" || fail "the package lacks /usr/bin/spindig"
grep -q '\./usr/share/man/man1/spindig\.1' <<<"$contents" || fail "the package lacks the manual page"
dpkg-deb -x "$deb" "$work/unpacked"
[ "$("$work/unpacked/usr/bin/spindig" "$work/disk.img" -p1 -l 2>/dev/null)" = "$expected" ] ||
  fail "the packaged tool lists the demo disk differently"
echo "package: $(basename "$deb") holds the binary and the manual page; the packaged tool lists the demo disk"
if [ "$with_mount" = 1 ]; then
  grep -q '\./usr/bin/spindig-mount$' <<<"$contents" || fail "the package lacks /usr/bin/spindig-mount"
  grep -q '\./usr/share/man/man1/spindig-mount\.1' <<<"$contents" ||
    fail "the package lacks the spindig-mount manual page"
  grep -q 'libfuse3' <<<"$(dpkg-deb -f "$deb" Depends)" ||
    fail "the package does not depend on libfuse 3: $(dpkg-deb -f "$deb" Depends)"
  grep -q '^USAGE: ' <<<"$("$work/unpacked/usr/bin/spindig-mount" --help 2>&1 || true)" ||
    fail "the packaged spindig-mount does not print its usage"
  echo "package: also holds spindig-mount and its manual page, depends on libfuse 3"
fi

if [ "$(id -u)" != 0 ]; then
  echo "note: dpkg -i not tried (needs root)"
  exit 0
fi
if dpkg -s spindig >/dev/null 2>&1 || [ -e /usr/bin/spindig ]; then
  echo "note: dpkg -i not tried: a spindig is installed on this machine already"
  exit 0
fi
installed_by_us=1
dpkg_retry -i "$deb" >/dev/null || fail "dpkg -i failed"
[ "$(/usr/bin/spindig "$work/disk.img" -p1 -l 2>/dev/null)" = "$expected" ] ||
  fail "the tool installed by dpkg lists the demo disk differently"
# Slim images tell dpkg to leave manual pages out; then there is nothing to find.
if grep -rqs 'path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/; then
  echo "note: dpkg is set to leave manual pages out here; man spindig not tried"
else
  man -w spindig >/dev/null 2>&1 || fail "man does not find spindig(1) after dpkg -i"
fi
dpkg_retry --purge spindig >/dev/null || fail "dpkg --purge failed"
installed_by_us=0
[ ! -e /usr/bin/spindig ] || fail "/usr/bin/spindig is still there after the purge"
echo "dpkg: installed, listed the demo disk, purged"
