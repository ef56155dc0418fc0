#!/usr/bin/env bash
# Listing speed: spindig -l over a recorder volume of 100,000 entries against The Sleuth
# Kit's fls -r -p over an ext4 image holding the same names, both built in this run.
# Prints the best and median times of each and the ratio spindig/fls (lower is better),
# and the same for the floor under the listing: its inode pairs read alone (read_floor),
# on warm caches in two states: the images as their writers left them in the page
# cache, and read back from disk; COLD=1 adds one cold-cache run of each.
set -euo pipefail

source "$(dirname "$0")/lib.sh"
entries=${ENTRIES:-100000}
runs=${RUNS:-7}
make_workdir list
work=$WORK

need fls sleuthkit
need mke2fs e2fsprogs
build_generator make_big_tree "$work"
build_generator read_floor "$work"

echo "building a recorder volume and an ext4 image of $entries entries"
"$work/make_big_tree" "$work/recorder.img" "$entries" "$work/tree" "$work/inodes"
mke2fs -q -F -t ext4 -N $((entries + 20000)) -d "$work/tree" "$work/ext4.img" 1G
rm -rf "$work/tree"

# Timed runs write their output into a file (time_one in lib.sh).
TIME_OUT=$work/out
TIME_ERR=$work/err

# best and median of $runs timed runs, after one untimed run that warms the cache.
measure() {
  "$@" >/dev/null 2>&1
  local i
  for ((i = 0; i < runs; i++)); do time_one "$@"; done | sort -n |
    awk '{t[NR] = $1} END {printf "%s %s\n", t[1], t[int((NR + 1) / 2)]}'
}

spindig=("$TOOL" "$work/recorder.img" -p -l)
fls_cmd=(fls -r -p -f ext4 "$work/ext4.img")
floor=("$work/read_floor" "$work/recorder.img" "$work/inodes" 4096)

"${spindig[@]}" >"$work/out" 2>/dev/null
listed=$(wc -l <"$work/out")
"${fls_cmd[@]}" >"$work/out"
fls_listed=$(wc -l <"$work/out")
echo "lines: spindig $listed, fls $fls_listed"
same_as_baseline "spindig -l" "${spindig[@]}"

compare() {  # page-cache state
  read -r s_best s_median < <(measure "${spindig[@]}")
  read -r f_best f_median < <(measure "${fls_cmd[@]}")
  read -r r_best r_median < <(measure "${floor[@]}")
  echo "$1:"
  echo "  spindig -l:   best ${s_best}s  median ${s_median}s"
  echo "  fls -r -p:    best ${f_best}s  median ${f_median}s"
  echo "  floor:        best ${r_best}s  median ${r_median}s  (the inode pairs read alone)"
  awk -v a="$s_best" -v b="$f_best" -v c="$s_median" -v d="$f_median" \
    'BEGIN {printf "  ratio spindig/fls: best %.2fx  median %.2fx  (target <= 0.5x)\n", a / b, c / d}'
  awk -v a="$r_best" -v b="$f_best" -v c="$r_median" -v d="$f_median" \
    'BEGIN {printf "  ratio floor/fls:   best %.2fx  median %.2fx\n", a / b, c / d}'
  vs_baseline "spindig -l" "$runs" "${spindig[@]}"
}

# The images as just written: pages that a program wrote piecemeal sit in the cache in
# small pieces, which cost more to map than the large ones read-ahead brings in.
compare "warm, images as written"

# Both images read back from disk.
sync
for f in "$work/recorder.img" "$work/ext4.img"; do
  dd if="$f" iflag=nocache count=0 status=none
  cat "$f" >/dev/null
done
compare "warm, images read back from disk"

# COLD=1: one run each with nothing in the page cache (needs root).
if [ "${COLD:-0}" = 1 ]; then
  cold() { drop_caches; time_one "$@"; }
  s_cold=$(cold "${spindig[@]}")
  f_cold=$(cold "${fls_cmd[@]}")
  awk -v a="$s_cold" -v b="$f_cold" \
    'BEGIN {printf "cold cache: spindig %.4fs  fls %.4fs  ratio %.2fx\n", a, b, a / b}'
fi
