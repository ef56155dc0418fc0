#!/usr/bin/env bash
# Raw-drive speed and memory: spindig on loop devices, which are block devices as
# /dev/sdb is, against baselines read from loop devices in the same run:
#   -l and -v over 100,000 entries   against  fls -r -p over ext4 holding the same names
#     and the floor under both: the inode pairs read alone, nothing else (read_floor)
#   -u over a volume with free space against  cat of the device
#   -e of a recording in 8 extents   against  dd of the same byte ranges of the device
# with the peak resident size of every spindig operation, and for the listing the bytes
# read from the device per entry on a cold cache (read_bytes of /proc/<pid>/io).
#
# Page-cache states, named wherever their figures are printed:
#   held open  the benchmark keeps the devices open, so their cache survives from run
#              to run (an untimed run fills it): a drive that something else holds open.
#   reopened   nothing holds the devices: the kernel drops a block device's cache at
#              its last close, so every run reads the device again, from the image
#              file behind it, which stays in the cache. Repeated runs on /dev/sdb go so.
#   cold       every cache dropped before each run; the programs' own files read back.
#
#   bench/device.sh            ENTRIES=100000 FREE=262144 SIZE_MB=1024 RUNS=5
# Needs root for the loop devices; prints why and stops where there are none.
set -euo pipefail

source "$(dirname "$0")/lib.sh"
ENTRIES=${ENTRIES:-100000}
FREE=${FREE:-262144}
SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-5}

if [ "$(id -u)" != 0 ]; then
  echo "device benchmarks skipped: loop devices need root"
  exit 0
fi
make_workdir device
need losetup mount
need /usr/bin/time time
need fls sleuthkit
need mke2fs e2fsprogs
truncate -s 1M "$WORK/probe"
if ! attach_loop "$WORK/probe"; then
  echo "device benchmarks skipped: no loop device could be attached here"
  exit 0
fi
detach_loops
build_generator make_big_tree "$WORK"
build_generator make_unlinked_image "$WORK"
build_generator make_extract_image "$WORK"
build_generator read_floor "$WORK"

# Medians of RUNS runs of two commands (arrays named $1 and $2), taking turns so that
# the machine's noise falls on both: prints "median1 median2".
paired() {
  local -n first=$1 second=$2
  local i
  : >"$WORK/t1"; : >"$WORK/t2"
  for ((i = 0; i < RUNS; i++)); do
    time_one "${first[@]}" >>"$WORK/t1"
    time_one "${second[@]}" >>"$WORK/t2"
  done
  echo "$(median <"$WORK/t1") $(median <"$WORK/t2")"
}

# Peak resident size in KiB of one run.
peak_rss() {
  /usr/bin/time -f %M -o "$WORK/rss" "$@" >/dev/null 2>&1 </dev/null || true
  tail -1 "$WORK/rss"
}

# One run on a cold cache: prints "seconds bytes-read-from-drives". The programs are
# read back first, so the bytes are those of the drives.
cold_run() {
  drop_caches
  "$TOOL" >/dev/null 2>&1 || true
  fls -V >/dev/null 2>&1 || true
  bash -c 'io() { awk "/^read_bytes/ {print \$2}" /proc/$$/io; }
    io >/dev/null; b=$(io); t0=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 </dev/null
    t1=$EPOCHREALTIME; a=$(io)
    echo "$t0 $t1 $((a - b))"' _ "$@" | awk '{printf "%.4f %d\n", $2 - $1, $3}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2fx", (b > 0 ? a / b : 0)}'; }
line() {  # label, spindig s, baseline s, target
  printf '  %-34s spindig %8.3f s  baseline %8.3f s  ratio %s  (target <= %s)\n' \
    "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4"
}

# ---- listing and verify: 100,000 entries ----
echo "building a recorder volume and an ext4 image of $ENTRIES entries in $WORK" >&2
"$WORK/make_big_tree" "$WORK/recorder.img" "$ENTRIES" "$WORK/tree" "$WORK/inodes"
mke2fs -q -F -t ext4 -N $((ENTRIES + 20000)) -d "$WORK/tree" "$WORK/ext4.img" 1G
rm -rf "$WORK/tree"
attach_loop "$WORK/recorder.img"; REC=$LOOP
attach_loop "$WORK/ext4.img"; EXT=$LOOP
cat "$WORK/recorder.img" "$WORK/ext4.img" >/dev/null

list=("$TOOL" "$REC" -p -l)
verify=("$TOOL" "$REC" -p -v)
fls_cmd=(fls -r -p -f ext4 "$EXT")
floor=("$WORK/read_floor" "$REC" "$WORK/inodes" 4096)
"${list[@]}" >"$WORK/out" 2>/dev/null
"${fls_cmd[@]}" >"$WORK/fls"
echo "listing over loop devices: spindig $(wc -l <"$WORK/out") lines, fls $(wc -l <"$WORK/fls") lines; medians of $RUNS runs"
same_as_baseline "-l" "${list[@]}"
same_as_baseline "-v" "${verify[@]}"

exec {hold_rec}<"$REC" {hold_ext}<"$EXT"
"${list[@]}" >/dev/null 2>&1; "${verify[@]}" >/dev/null 2>&1; "${fls_cmd[@]}" >/dev/null
read -r s f < <(paired list fls_cmd); line "-l, held open" "$s" "$f" 0.5
vs_baseline "-l, held open" "$RUNS" "${list[@]}"
read -r s f < <(paired verify fls_cmd); line "-v, held open" "$s" "$f" 1.0
vs_baseline "-v, held open" "$RUNS" "${verify[@]}"
"${floor[@]}" || echo "  the floor's reads failed: its figure below means nothing"
read -r s f < <(paired floor fls_cmd)
printf '  %-34s floor   %8.3f s  baseline %8.3f s  ratio %s  (no walk can go below it)\n' \
  "inode pairs read alone, held open" "$s" "$f" "$(ratio "$s" "$f")"
exec {hold_rec}<&- {hold_ext}<&-
read -r s f < <(paired list fls_cmd); line "-l, reopened" "$s" "$f" "0.5 warm"
vs_baseline "-l, reopened" "$RUNS" "${list[@]}"
read -r s f < <(paired verify fls_cmd); line "-v, reopened" "$s" "$f" "1.0 warm"
vs_baseline "-v, reopened" "$RUNS" "${verify[@]}"
read -r s_cold s_bytes < <(cold_run "${list[@]}")
read -r f_cold f_bytes < <(cold_run "${fls_cmd[@]}")
line "-l, cold" "$s_cold" "$f_cold" "(reported)"
awk -v s="$s_bytes" -v f="$f_bytes" -v n="$ENTRIES" 'BEGIN {
  printf "  read from the drive, cold: spindig %.1f MiB (%.0f bytes per entry), fls %.1f MiB (%.0f per entry)\n",
    s / 1048576, s / n, f / 1048576, f / n }'
rss_l=$(peak_rss "${list[@]}")
rss_v=$(peak_rss "${verify[@]}")
map_l=$(((ENTRIES * 3 + 1024) / 1024))
detach_loops
rm -f "$WORK/recorder.img" "$WORK/ext4.img"

# ---- unlinked scan ----
echo "building the unlinked-scan volume ($FREE free clusters, dense) in $WORK" >&2
"$WORK/make_unlinked_image" "$WORK/free.img" "$WORK/expected" dense "$FREE"
attach_loop "$WORK/free.img"; FREEDEV=$LOOP
cat "$WORK/free.img" >/dev/null
unlinked=("$TOOL" "$FREEDEV" -p -u)
cat_dev=(cat "$FREEDEV")
"${unlinked[@]}" >"$WORK/report" 2>/dev/null || true
if cmp -s "$WORK/report" "$WORK/expected"; then report=exact; else report="DIFFERS from the expected report"; fi
echo "unlinked scan over a loop device of $(($(stat -c %s "$WORK/free.img") / 1048576)) MiB: report $report; medians of $RUNS runs"
same_as_baseline "-u" "${unlinked[@]}"
exec {hold_free}<"$FREEDEV"
"${unlinked[@]}" >/dev/null 2>&1 || true; cat "$FREEDEV" >/dev/null
read -r s c < <(paired unlinked cat_dev); line "-u, held open" "$s" "$c" 1.0
vs_baseline "-u, held open" "$RUNS" "${unlinked[@]}"
exec {hold_free}<&-
read -r s c < <(paired unlinked cat_dev); line "-u, reopened" "$s" "$c" 1.0
vs_baseline "-u, reopened" "$RUNS" "${unlinked[@]}"
read -r s_cold _ < <(cold_run "${unlinked[@]}")
read -r c_cold _ < <(cold_run "${cat_dev[@]}")
line "-u, cold" "$s_cold" "$c_cold" "(reported)"
rss_u=$(peak_rss "${unlinked[@]}")
map_u=$(((5 + 80 + 12000 + FREE) / 1024))
detach_loops
rm -f "$WORK/free.img"

# ---- extraction ----
echo "writing a ${SIZE_MB} MiB recording into $WORK" >&2
"$WORK/make_extract_image" "$WORK/disk.img" "$WORK/plain.bin" $((SIZE_MB * 1048576)) "$WORK/extents"
attach_loop "$WORK/disk.img"; DISK=$LOOP
cat "$WORK/disk.img" >/dev/null
cd "$WORK"
extract() { rm -f out.bin; "$TOOL" "$DISK" -p1 -e video/big.mpg out.bin; }
same_bytes() {  # the recording's extents, read from the device in file order
  rm -f copy.bin
  local off len
  while read -r off len; do
    dd if="$DISK" iflag=skip_bytes,count_bytes skip="$off" count="$len" bs=128K status=none
  done <extents >copy.bin
}
extract >/dev/null 2>&1; cmp out.bin plain.bin
[ -z "$BASE_TOOL" ] || { TOOL=$BASE_TOOL extract >/dev/null 2>&1; cmp out.bin plain.bin; }
same_bytes; cmp copy.bin plain.bin
extract_cmd=(extract)
dd_cmd=(same_bytes)
echo "extraction of a ${SIZE_MB} MiB recording from a loop device into a local file; medians of $RUNS runs"
exec {hold_disk}<"$DISK"
read -r s d < <(paired extract_cmd dd_cmd); line "-e, held open" "$s" "$d" 1.05
vs_baseline "-e, held open" "$RUNS" "${extract_cmd[@]}"
exec {hold_disk}<&-
read -r s d < <(paired extract_cmd dd_cmd); line "-e, reopened" "$s" "$d" 1.05
vs_baseline "-e, reopened" "$RUNS" "${extract_cmd[@]}"
rm -f out.bin copy.bin
rss_e=$(peak_rss "$TOOL" "$DISK" -p1 -e video/big.mpg out.bin)
rm -f out.bin

echo "peak resident size (limit 64 MiB plus the cluster map where -v or -u keeps one):"
printf '  -l %6d KiB   -v %6d KiB (map %d KiB)   -u %6d KiB (map %d KiB)   -e %6d KiB\n' \
  "$rss_l" "$rss_v" "$map_l" "$rss_u" "$map_u" "$rss_e"
awk -v l="$rss_l" -v v="$rss_v" -v ml="$map_l" -v u="$rss_u" -v mu="$map_u" -v e="$rss_e" 'BEGIN {
  lim = 65536; ok = l < lim && v < lim + ml && u < lim + mu && e < lim
  print "  " (ok ? "all within the limit" : "OVER THE LIMIT") }'
