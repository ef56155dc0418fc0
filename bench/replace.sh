#!/usr/bin/env bash
# Overwrite speed: times `spindig img -p1 -w video/big.mpg plain.bin` (the recording's
# eight extents rewritten in place, then synced) against `dd conv=notrunc,fsync bs=1M`
# of the same bytes over an existing file on the same file system, warm page cache,
# median of several runs. `dd bs=512` shows what sector-sized writes would cost.
#
#   bench/replace.sh            512 MiB recording, 3 runs
#   SIZE_MB=128 RUNS=5 bench/replace.sh
set -euo pipefail

source "$(dirname "$0")/lib.sh"
SIZE_MB=${SIZE_MB:-512}
RUNS=${RUNS:-3}
make_workdir replace

build_generator make_extract_image "$WORK"
GEN=$WORK/make_extract_image

SIZE=$((SIZE_MB * 1024 * 1024))
echo "writing a ${SIZE_MB} MiB recording into $WORK" >&2
"$GEN" "$WORK/disk.img" "$WORK/plain.bin" "$SIZE"
cp --reflink=never "$WORK/plain.bin" "$WORK/target.bin"
cat "$WORK/disk.img" "$WORK/plain.bin" "$WORK/target.bin" >/dev/null  # warm the page cache

timed() { sync; time_one "$@"; }  # seconds of one run, after a sync
replace() { printf 'y\n' | "$TOOL" disk.img -p1 -w video/big.mpg plain.bin; }

cd "$WORK"
# The overwrite must really put the bytes there: extract once and compare.
replace >/dev/null 2>"$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
grep -q "Replaced file video/big.mpg with plain.bin$" "$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
"$TOOL" disk.img -p1 -e video/big.mpg check.bin >/dev/null 2>&1
cmp check.bin plain.bin
rm -f check.bin

declare -a t_dd t_sp t_512
for ((i = 0; i < RUNS; i++)); do
  t_dd+=("$(timed dd if=plain.bin of=target.bin bs=1M conv=notrunc,fsync status=none)")
  t_sp+=("$(timed replace)")
done
t_512=$(timed dd if=plain.bin of=target.bin bs=512 conv=notrunc,fsync status=none)
m_dd=$(printf '%s\n' "${t_dd[@]}" | median)
m_sp=$(printf '%s\n' "${t_sp[@]}" | median)

echo "overwrite of a ${SIZE_MB} MiB recording in place, warm cache, median of $RUNS runs"
awk -v d="$m_dd" -v s="$m_sp" -v p="$t_512" -v mb="$SIZE_MB" 'BEGIN {
  printf "  dd bs=1M conv=notrunc,fsync    %8.3f s\n", d
  printf "  spindig -w                     %8.3f s   ratio %.3fx  (%.0f MiB/s)\n", s, s / d, mb / s
  printf "  dd bs=512 (one run, reference) %8.3f s   ratio %.3fx\n", p, p / d
}'
