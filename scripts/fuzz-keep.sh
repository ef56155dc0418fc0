#!/usr/bin/env bash
# Keeps what fuzzing found: merges (-merge=1) the inputs of a corpus directory into
# fuzz/corpus/<target>, keeping only those that add coverage beyond the seeds and the
# inputs kept already, and stores them gzip-compressed (images are mostly zeros).
#
#   bash scripts/fuzz-keep.sh run build-fuzz/work/run/corpus
set -euo pipefail
cd "$(dirname "$0")/.."
t=$1
from=$2
build=build-fuzz
bin="$build/fuzz/fuzz_$t"
[ -x "$bin" ] || { echo "build the targets first: bash scripts/fuzz.sh"; exit 1; }
max_len=65536
[ "$t" = inode ] && max_len=1024

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/base" "$tmp/new" "fuzz/corpus/$t"
rm -rf "$build/seeds" && "$build/fuzz/fuzz_make_seeds" "$build/seeds" >/dev/null
cp "$build/seeds/$t"/* "$tmp/base/" 2>/dev/null || true
for f in fuzz/corpus/"$t"/*.gz; do [ -e "$f" ] && gunzip -c "$f" >"$tmp/base/$(basename "$f" .gz)"; done
ls "$tmp/base" | sort >"$tmp/before"

export SPINDIG_FUZZ_DIR=$(mktemp -d /dev/shm/sdfzXXXX 2>/dev/null || mktemp -d /tmp/sdfzXXXX)
trap 'rm -rf "$tmp" "$SPINDIG_FUZZ_DIR"' EXIT
"$bin" -merge=1 -timeout=5 -rss_limit_mb=1024 -malloc_limit_mb=256 -max_len=$max_len \
  "$tmp/base" "$from" >"$tmp/merge.log" 2>&1 || { tail -n 20 "$tmp/merge.log"; exit 1; }
tail -n 1 "$tmp/merge.log"

added=0
for f in $(ls "$tmp/base" | sort | comm -13 "$tmp/before" -); do
  gzip -9nc "$tmp/base/$f" >"fuzz/corpus/$t/$f.gz"
  added=$((added + 1))
done
echo "$added inputs added to fuzz/corpus/$t ($(du -sh "fuzz/corpus/$t" | cut -f1))"
