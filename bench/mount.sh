#!/usr/bin/env bash
# Reading a recording through spindig-mount: `cat` of a 2 GiB recording from a fresh
# mount against `spindig -e` of the same recording, into a file and into /dev/null, warm
# page cache for the image, median of several runs. Every byte goes through the FUSE
# daemon (the mount keeps no cache of its files; a second cat of the same mount is timed
# once, for information, as is a cat from a mount made with -c, which reads through the
# kernel's cache of the mounted file). Also reports the daemon's peak RSS.
#
#   bench/mount.sh            2 GiB recording, 5 runs
#   SIZE_MB=256 RUNS=3 bench/mount.sh
set -euo pipefail

source "$(dirname "$0")/lib.sh"
SIZE_MB=${SIZE_MB:-2048}
RUNS=${RUNS:-5}
make_workdir mount
trap 'fusermount3 -u "$WORK/mnt" 2>/dev/null || true; rm -rf "$WORK"' EXIT

if [ ! -e /dev/fuse ] || ! command -v fusermount3 >/dev/null 2>&1; then
  need fusermount3 fuse3
fi
[ -e /dev/fuse ] || { echo "skipped: /dev/fuse is missing"; exit 0; }
need pkg-config pkg-config
[ -f /usr/include/fuse3/fuse_lowlevel.h ] || install_missing libfuse3-dev >&2
need /usr/bin/time time
build_generator make_extract_image "$WORK"
cmake --build "$BUILD" -j2 --target spindig-mount >/dev/null
MOUNT=$BUILD/spindig-mount
[ -x "$MOUNT" ] || { echo "spindig-mount was not built (libfuse 3 missing?)" >&2; exit 1; }
if [ -n "$BASE_TOOL" ] && ! { build_baseline spindig-mount && [ -x "$BASE_MOUNT" ]; }; then
  echo "baseline $SPINDIG_BENCH_BASELINE: its spindig-mount could not be built; no baseline figures"
  BASE_TOOL=
fi

SIZE=$((SIZE_MB * 1024 * 1024))
echo "writing a ${SIZE_MB} MiB recording into $WORK" >&2
"$WORK/make_extract_image" "$WORK/disk.img" "$WORK/plain.bin" "$SIZE"
rm -f "$WORK/plain.bin"
cat "$WORK/disk.img" >/dev/null  # warm the page cache
mkdir -p "$WORK/mnt"
cd "$WORK"

wall() {  # runs a command; prints its wall time in seconds
  /usr/bin/time -f "%e" -o "$WORK/time" "$@" >/dev/null 2>"$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
  cat "$WORK/time"
}
mount_it() { "$MOUNT" disk.img mnt; }
unmount_it() { fusermount3 -u mnt; }

# The bytes must be the ones extraction writes: compare once.
"$TOOL" disk.img -p1 -e video/big.mpg ref.mpg >/dev/null 2>&1
mount_it
cmp mnt/video/big.mpg ref.mpg
unmount_it
if [ -n "$BASE_TOOL" ]; then
  MOUNT=$BASE_MOUNT mount_it
  cmp mnt/video/big.mpg ref.mpg
  unmount_it
fi
rm -f ref.mpg

echo y >yes
# Into a local file (what a user does with either) and into /dev/null (the read side
# alone). Outputs are removed and flushed outside the measured time.
: >cat.t; : >ext.t; : >catn.t; : >extn.t
for ((i = 0; i < RUNS; i++)); do
  rm -f out.mpg; sync
  mount_it
  wall sh -c 'cat mnt/video/big.mpg >out.mpg' >>cat.t
  unmount_it
  rm -f out.mpg; sync
  wall "$TOOL" disk.img -p1 -e video/big.mpg out.mpg >>ext.t
  rm -f out.mpg; sync
  mount_it
  wall cat mnt/video/big.mpg >>catn.t
  if [ "$i" = 0 ]; then again=$(wall cat mnt/video/big.mpg); fi
  unmount_it
  if [ "$i" = 0 ]; then
    "$MOUNT" -c disk.img mnt
    kcache=$(wall cat mnt/video/big.mpg)
    unmount_it
  fi
  wall sh -c "\"\$0\" disk.img -p1 -e video/big.mpg /dev/null <yes" "$TOOL" >>extn.t
done

echo "reading a ${SIZE_MB} MiB recording, warm image cache, $RUNS runs, median wall seconds"
echo "baseline: spindig -e video/big.mpg of the same recording, same run"
report() {  # label, file of cat times, file of -e times
  awk -v l="$1" -v c="$(median <"$2")" -v e="$(median <"$3")" 'BEGIN {
    printf "  %-16s spindig -e %6.2f s   cat from a fresh mount %6.2f s   ratio %.3fx (target <= 1.3x)\n",
      l, e, c, (e > 0 ? c / e : 0) }'
}
report "into a file:" cat.t ext.t
report "into /dev/null:" catn.t extn.t
echo "  runs cat>file: $(tr '\n' ' ' <cat.t)  -e file: $(tr '\n' ' ' <ext.t)"
echo "  runs cat>null: $(tr '\n' ' ' <catn.t)  -e null: $(tr '\n' ' ' <extn.t)"
echo "  second cat of the same mount: $again s; cat from a fresh mount made with -c: $kcache s"

# A command run, and timed by wall, on a fresh mount by $MOUNT (vs_baseline sets it).
on_fresh_mount() {
  rm -f out.mpg; sync
  mount_it
  wall "$@"
  unmount_it
  rm -f out.mpg
}
BENCH_TIMER=on_fresh_mount vs_baseline "cat, fresh mount, into a file" "$RUNS" \
  sh -c 'cat mnt/video/big.mpg >out.mpg'
BENCH_TIMER=on_fresh_mount vs_baseline "cat, fresh mount, into /dev/null" "$RUNS" \
  cat mnt/video/big.mpg

# Peak RSS of the daemon across one full read: it stays in the foreground for /usr/bin/time.
/usr/bin/time -f "%M" -o "$WORK/rss" "$MOUNT" -f disk.img mnt &
daemon=$!
for ((k = 0; k < 100; k++)); do mountpoint -q mnt && break; sleep 0.1; done
cat mnt/video/big.mpg >/dev/null
unmount_it
wait "$daemon"
echo "  peak RSS of spindig-mount over the whole read: $(cat "$WORK/rss") KiB"
