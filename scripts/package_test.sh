#!/usr/bin/env bash
# Install and package check: `cmake --install` of a build into a temporary prefix puts
# the binaries (spindig, spindig-mkimage) and their gzip-compressed manual pages in place,
# and the .deb that cpack builds holds them, passes lintian without errors or warnings and
# has a clean description; the installed tool, and the packaged one, list the demo disk
# that the installed spindig-mkimage writes. As root the package is also installed with
# dpkg -i and purged again, unless a spindig package was there before (then it is left
# alone). A build with spindig-mount must install and package it and its manual page as
# well, and so must a build with spindig-export. Installs lintian when it is missing (as root). Leaves nothing behind.
# Usage: package_test.sh [build-dir]   (default: build, configured and built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)

source scripts/install.sh
if ! command -v lintian >/dev/null; then
  if [ "$(id -u)" = 0 ]; then install_missing lintian; else echo "note: lintian is not installed (installing it needs root)"; fi
fi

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
man1=$work/prefix/share/man/man1
[ -x "$work/prefix/bin/spindig" ] || fail "no bin/spindig in the prefix"
[ -x "$work/prefix/bin/spindig-mkimage" ] || fail "no bin/spindig-mkimage in the prefix"
for page in spindig spindig-mkimage; do
  [ -f "$man1/$page.1.gz" ] || fail "no share/man/man1/$page.1.gz in the prefix"
  gzip -t "$man1/$page.1.gz" || fail "$page.1.gz is not gzip data"
done
[ ! -e "$man1/spindig.1" ] || fail "an uncompressed manual page in the prefix"
"$work/prefix/bin/spindig-mkimage" --help | grep -q -- '--recording' ||
  fail "the installed spindig-mkimage does not print its usage"
"$work/prefix/bin/spindig-mkimage" "$work/installed.img" || fail "the installed spindig-mkimage fails"
[ "$("$work/prefix/bin/spindig" "$work/installed.img" -p1 -l 2>/dev/null)" = "$expected" ] ||
  fail "the installed tool lists the demo disk differently"
if command -v groff >/dev/null; then
  for page in spindig spindig-mkimage; do
    warnings=$(zcat "$man1/$page.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "the $page manual page has roff warnings: $warnings"
  done
  MANWIDTH=80 man -l "$man1/spindig.1.gz" 2>/dev/null | grep -q 'EXIT STATUS' ||
    fail "man does not show the manual page"
  MANWIDTH=80 man -l "$man1/spindig-mkimage.1.gz" 2>/dev/null | grep -q -- '--recording' ||
    fail "man does not show the spindig-mkimage manual page"
fi
echo "install: spindig, spindig-mkimage and their compressed manual pages in the prefix; the installed tools write and list the demo disk"
with_mount=0
[ -x "$build/spindig-mount" ] && with_mount=1
if [ "$with_mount" = 1 ]; then
  [ -x "$work/prefix/bin/spindig-mount" ] || fail "no bin/spindig-mount in the prefix"
  [ -f "$man1/spindig-mount.1.gz" ] || fail "no share/man/man1/spindig-mount.1.gz in the prefix"
  grep -q '^USAGE: ' <<<"$("$work/prefix/bin/spindig-mount" --help 2>&1 || true)" ||
    fail "the installed spindig-mount does not print its usage"
  if command -v groff >/dev/null; then
    warnings=$(zcat "$man1/spindig-mount.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "the spindig-mount manual page has roff warnings: $warnings"
  fi
  echo "install: spindig-mount and its manual page in the prefix; it runs"
fi

with_export=0
[ -x "$build/spindig-export" ] && with_export=1
if [ "$with_export" = 1 ]; then
  [ -x "$work/prefix/bin/spindig-export" ] || fail "no bin/spindig-export in the prefix"
  [ -f "$man1/spindig-export.1.gz" ] || fail "no share/man/man1/spindig-export.1.gz in the prefix"
  grep -q '^USAGE: ' <<<"$("$work/prefix/bin/spindig-export" --help 2>&1 || true)" ||
    fail "the installed spindig-export does not print its usage"
  "$work/prefix/bin/spindig-export" --dry-run "$work/installed.img" "$work/library" >/dev/null ||
    fail "the installed spindig-export does not plan the demo disk's export"
  if command -v groff >/dev/null; then
    warnings=$(zcat "$man1/spindig-export.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "the spindig-export manual page has roff warnings: $warnings"
  fi
  echo "install: spindig-export and its manual page in the prefix; it plans the demo disk's export"
fi

# 2. The Debian package.
(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/spindig_*.deb)
contents=$(dpkg-deb -c "$deb")
grep -q '\./usr/bin/spindig$' <<<"$contents" || fail "the package lacks /usr/bin/spindig"
grep -q '\./usr/bin/spindig-mkimage$' <<<"$contents" || fail "the package lacks /usr/bin/spindig-mkimage"
grep -q '\./usr/share/man/man1/spindig\.1\.gz$' <<<"$contents" || fail "the package lacks the manual page"
grep -q '\./usr/share/man/man1/spindig-mkimage\.1\.gz$' <<<"$contents" ||
  fail "the package lacks the spindig-mkimage manual page"
description=$(dpkg-deb -f "$deb" Description)
grep -q '^ ;' <<<"$description" && fail "the long description carries list separators: $description"
if command -v lintian >/dev/null; then
  # Errors and warnings fail; lintian's informational tags (I:) are left to it.
  report=$(lintian "$deb" 2>&1 | grep -E '^[EW]: ' || true)
  [ -z "$report" ] || fail "lintian reports: $report"
  echo "package: lintian reports no errors or warnings"
else
  echo "note: lintian not run (not installed)"
fi
dpkg-deb -x "$deb" "$work/unpacked"
[ "$("$work/unpacked/usr/bin/spindig" "$work/disk.img" -p1 -l 2>/dev/null)" = "$expected" ] ||
  fail "the packaged tool lists the demo disk differently"
echo "package: $(basename "$deb") holds the binary and the manual page; the packaged tool lists the demo disk"
if [ "$with_mount" = 1 ]; then
  grep -q '\./usr/bin/spindig-mount$' <<<"$contents" || fail "the package lacks /usr/bin/spindig-mount"
  grep -q '\./usr/share/man/man1/spindig-mount\.1\.gz$' <<<"$contents" ||
    fail "the package lacks the spindig-mount manual page"
  grep -q 'libfuse3' <<<"$(dpkg-deb -f "$deb" Depends)" ||
    fail "the package does not depend on libfuse 3: $(dpkg-deb -f "$deb" Depends)"
  grep -q '^USAGE: ' <<<"$("$work/unpacked/usr/bin/spindig-mount" --help 2>&1 || true)" ||
    fail "the packaged spindig-mount does not print its usage"
  echo "package: also holds spindig-mount and its manual page, depends on libfuse 3"
fi

if [ "$with_export" = 1 ]; then
  grep -q '\./usr/bin/spindig-export$' <<<"$contents" || fail "the package lacks /usr/bin/spindig-export"
  grep -q '\./usr/share/man/man1/spindig-export\.1\.gz$' <<<"$contents" ||
    fail "the package lacks the spindig-export manual page"
  grep -q 'libavformat' <<<"$(dpkg-deb -f "$deb" Depends)" ||
    fail "the package does not depend on FFmpeg's libavformat: $(dpkg-deb -f "$deb" Depends)"
  grep -q '^USAGE: ' <<<"$("$work/unpacked/usr/bin/spindig-export" --help 2>&1 || true)" ||
    fail "the packaged spindig-export does not print its usage"
  echo "package: also holds spindig-export and its manual page, depends on FFmpeg's libraries"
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
/usr/bin/spindig-mkimage --help | grep -q -- '--recording' || fail "spindig-mkimage installed by dpkg does not run"
[ "$(/usr/bin/spindig "$work/disk.img" -p1 -l 2>/dev/null)" = "$expected" ] ||
  fail "the tool installed by dpkg lists the demo disk differently"
# Slim images tell dpkg to leave manual pages out; then there is nothing to find.
if grep -rqs 'path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/; then
  echo "note: dpkg is set to leave manual pages out here; man spindig not tried"
else
  man -w spindig >/dev/null 2>&1 || fail "man does not find spindig(1) after dpkg -i"
  man -w spindig-mkimage >/dev/null 2>&1 || fail "man does not find spindig-mkimage(1) after dpkg -i"
fi
dpkg_retry --purge spindig >/dev/null || fail "dpkg --purge failed"
installed_by_us=0
[ ! -e /usr/bin/spindig ] || fail "/usr/bin/spindig is still there after the purge"
echo "dpkg: installed, listed the demo disk, purged"
