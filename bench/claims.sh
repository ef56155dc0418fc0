#!/usr/bin/env bash
# Work bounded by what the device holds: time and peak memory of -u and -v on headers
# and extents that claim 2^32 clusters on images of 1 and 64 KiB, against the same
# operation on a sound 64 KiB image, median of several runs. Before the cluster map kept
# counters only for the clusters the drives hold, these took minutes and 4.2 GB.
#
#   bench/claims.sh            5 runs
#   RUNS=3 bench/claims.sh
set -euo pipefail

source "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-5}
make_workdir claims
need /usr/bin/time time
build_generator make_claimed_images "$WORK"
"$WORK/make_claimed_images" "$WORK"

# "<seconds> <peak KiB>" of one run, its output discarded.
measure() { /usr/bin/time -f '%e %M' -o "$WORK/t" "$@" >/dev/null 2>&1 || true; cat "$WORK/t"; }

compare() {  # label, option, hostile image
  local -a base_t=() base_m=() bad_t=() bad_m=()
  for ((i = 0; i < RUNS; i++)); do
    read -r t m < <(measure "$TOOL" "$WORK/sound.img" -p "$2"); base_t+=("$t"); base_m+=("$m")
    read -r t m < <(measure "$TOOL" "$3" -p "$2"); bad_t+=("$t"); bad_m+=("$m")
  done
  local bt bm ht hm
  bt=$(printf '%s\n' "${base_t[@]}" | median); bm=$(printf '%s\n' "${base_m[@]}" | median)
  ht=$(printf '%s\n' "${bad_t[@]}" | median); hm=$(printf '%s\n' "${bad_m[@]}" | median)
  echo "$1, median of $RUNS runs"
  awk -v bt="$bt" -v bm="$bm" -v ht="$ht" -v hm="$hm" -v op="$2" 'BEGIN {
    printf "  sound 64 KiB image, %s   %6.2f s  %8d KiB\n", op, bt, bm
    printf "  claimed 2^32 clusters, %s %6.2f s  %8d KiB   memory ratio %.2fx\n", op, ht, hm, hm / bm
  }'
}

compare "cluster size 0, 2^32-1 clusters, 1 KiB image" -u "$WORK/zero.img"
compare "extent of 0xFFFFFFF0 clusters, 64 KiB image" -v "$WORK/extent.img"
