#!/usr/bin/env bash
# The failing-drive path against ddrescue alone, on a sound 2 GiB recorder volume that is
# one-third full, in the same run: `spindig --image` (metadata first) then `ddrescue -m`
# over the files' domain, against `ddrescue` of the whole drive. Both read a loop device
# past the page cache (drop_caches before each run), so the device's read counter is
# what a real drive would serve. Prints the bytes each reads from the drive, against the
# bytes in use (metadata and file data), and their wall times.
#
#   bench/rescue.sh                 SIZE_MB=2048 RUNS=3
# Needs root for the loop device; prints why and stops where there is none.
set -euo pipefail

source "$(dirname "$0")/lib.sh"
SIZE_MB=${SIZE_MB:-2048}
RUNS=${RUNS:-3}

if [ "$(id -u)" != 0 ]; then
  echo "rescue benchmark skipped: loop devices need root"
  exit 0
fi
make_workdir rescue
need losetup mount
need ddrescue gddrescue
need ddrescuelog gddrescue
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSPINDIG_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 --target spindig spindig-mkimage >/dev/null

# One-third full: three recordings of a ninth of the volume each.
each=$((SIZE_MB / 9))
for n in 1 2 3; do head -c "${each}M" /dev/urandom >"$WORK/r$n.mpg"; done
"$BUILD/spindig-mkimage" --size "$SIZE_MB" --recording "$WORK/r1.mpg" --recording "$WORK/r2.mpg" \
  --recording "$WORK/r3.mpg" "$WORK/disk.img" >/dev/null
rm "$WORK"/r?.mpg
if ! attach_loop "$WORK/disk.img"; then
  echo "rescue benchmark skipped: no loop device could be attached here"
  exit 0
fi
DEV=$LOOP
SYS=/sys/block/$(basename "$DEV")/stat

# Sectors (512 bytes) the device has served so far.
device_sectors() { awk '{print $3}' "$SYS"; }

# Both ways, each run from scratch: prints "seconds bytes-read".
spindig_path() {
  rm -f "$WORK"/out.img*
  "$TOOL" "$DEV" -p1 --image "$WORK/out.img" && cp "$WORK/out.img.map" "$WORK/metadata.map" &&
    ddrescue -q -d -m "$WORK/out.img.files.map" "$DEV" "$WORK/out.img" "$WORK/out.img.map"
}
ddrescue_whole() {
  rm -f "$WORK"/whole.img*
  ddrescue -q -d "$DEV" "$WORK/whole.img" "$WORK/whole.map"
}
measure() {  # function
  drop_caches
  local before after secs
  before=$(device_sectors)
  secs=$(TIME_ERR="$WORK/err" time_one "$1")
  after=$(device_sectors)
  # A run that read nothing failed: what it said goes to standard error.
  [ "$after" != "$before" ] || { echo "$1 read nothing; it said:" >&2; cat "$WORK/err" >&2; }
  echo "$secs $(((after - before) * 512))"
}

: >"$WORK/path" && : >"$WORK/whole"
for ((i = 0; i < RUNS; i++)); do  # taking turns
  measure spindig_path >>"$WORK/path"
  measure ddrescue_whole >>"$WORK/whole"
done

# Bytes a mapfile marks finished ("+").
finished_bytes() {  # mapfile
  local pos size status sum=0 line=0
  while read -r pos size status _; do
    case $pos in '#'*) continue ;; esac
    line=$((line + 1))
    [ "$line" -gt 1 ] && [ "$status" = + ] && sum=$((sum + size))
  done <"$1"
  echo "$sum"
}
# Bytes in use: the metadata spindig imaged and the files' domain.
USED=$(($(finished_bytes "$WORK/metadata.map") + $(finished_bytes "$WORK/out.img.files.map")))
path_secs=$(awk '{print $1}' "$WORK/path" | median)
path_bytes=$(awk '{print $2}' "$WORK/path" | median)
whole_secs=$(awk '{print $1}' "$WORK/whole" | median)
whole_bytes=$(awk '{print $2}' "$WORK/whole" | median)
# The imaged result must equal the drive wherever a file lies: checked once, untimed.
"$TOOL" "$WORK/out.img" --map "$WORK/out.img.map" -p1 -e video/2.mpg "$WORK/a.mpg" >/dev/null 2>&1
"$TOOL" "$DEV" -p1 -e video/2.mpg "$WORK/b.mpg" >/dev/null 2>&1
cmp -s "$WORK/a.mpg" "$WORK/b.mpg" || { echo "the imaged recording differs from the drive's" >&2; exit 1; }

printf '%-44s %12s %10s\n' "drive of ${SIZE_MB} MiB, $RUNS runs (median)" "bytes read" "seconds"
printf '%-44s %12s %10s\n' "in use (metadata + file data)" "$USED" ""
printf '%-44s %12s %10s\n' "spindig --image + ddrescue -m files.map" "$path_bytes" "$path_secs"
printf '%-44s %12s %10s\n' "ddrescue of the whole drive" "$whole_bytes" "$whole_secs"
awk -v p="$path_bytes" -v u="$USED" -v w="$whole_bytes" -v ps="$path_secs" -v ws="$whole_secs" 'BEGIN {
  printf "read / in use: %.3fx (target <= 1.02x); read / whole drive: %.3fx; time / whole drive: %.3fx\n",
    p / u, p / w, ps / ws }'
