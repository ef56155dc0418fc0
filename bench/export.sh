#!/usr/bin/env bash
# Export speed and memory: `spindig-export` of one recording into Matroska against the two
# passes it replaces, `spindig -e` followed by `ffmpeg -c copy` to Matroska, in the same
# run, warm page cache, taking turns; prints median and minimum wall times, their ratio
# (one pass should take well under the two) and each command's peak RSS.
#
#   bench/export.sh                 2 GiB recording, 5 runs
#   SIZE_MB=256 RUNS=3 bench/export.sh
set -euo pipefail

source "$(dirname "$0")/lib.sh"
SIZE_MB=${SIZE_MB:-2048}
RUNS=${RUNS:-5}
make_workdir export

need /usr/bin/time time
need ffmpeg ffmpeg
for lib in libavformat libavcodec libavutil libswscale; do
  pkg-config --exists "$lib" 2>/dev/null || install_missing pkg-config "$lib-dev" >&2
done
[ -f /usr/include/nlohmann/json.hpp ] || install_missing nlohmann-json3-dev >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSPINDIG_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 --target spindig spindig-mkimage spindig-export >/dev/null
EXPORT=$BUILD/spindig-export
[ -x "$EXPORT" ] || { echo "spindig-export was not built (FFmpeg's libraries not found)" >&2; exit 1; }

# A real MPEG-2 recording of SIZE_MB: a 20 s clip at a recorder's rates (noise keeps the
# test picture from compressing to far fewer bytes per packet than a broadcast), repeated
# by copying its packets (continuous timestamps), cut at the size.
SIZE=$((SIZE_MB * 1024 * 1024))
echo "writing a ${SIZE_MB} MiB recording into $WORK" >&2
ffmpeg -nostdin -v error -f lavfi -i testsrc=duration=20:size=720x480:rate=30000/1001 \
  -f lavfi -i sine=duration=20 -vf noise=alls=24:allf=t -c:v mpeg2video -b:v 6M -minrate 6M \
  -maxrate 6M -bufsize 1835k -c:a mp2 -b:a 192k -ar 48000 -f vob "$WORK/clip.mpg"
echo "clip: $(stat -c %s "$WORK/clip.mpg") bytes for 20 s" >&2
loops=$((SIZE / $(stat -c %s "$WORK/clip.mpg") + 1))
ffmpeg -nostdin -v error -stream_loop "$loops" -i "$WORK/clip.mpg" -map 0 -c copy -fs "$SIZE" \
  -f vob "$WORK/big.mpg"
rm "$WORK/clip.mpg"
"$BUILD/spindig-mkimage" --recording "$WORK/big.mpg" "$WORK/disk.img"
rm "$WORK/big.mpg"
cat "$WORK/disk.img" >/dev/null  # warm the page cache

minimum() { sort -g | head -1; }

# One run: prints "wall peak-KiB"; outputs removed and flushed outside the measured time.
timed() {
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null 2>"$WORK/err" </dev/null ||
    { cat "$WORK/err" >&2; exit 1; }
  cat "$WORK/time"
}
two_passes() {
  "$TOOL" disk.img -p1 -e video/1.mpg e.mpg >/dev/null 2>&1 &&
    ffmpeg -nostdin -v error -y -fflags +genpts -i e.mpg -map 0 -c copy e.mkv
}
cd "$WORK"
# Both must give the same packets: compared once, untimed.
"$EXPORT" --no-nfo --no-thumb disk.img lib >/dev/null
two_passes
mkv=(lib/*.mkv)
[ "$(ffmpeg -nostdin -v error -i "${mkv[0]}" -map 0 -c copy -f streamhash -)" = \
  "$(ffmpeg -nostdin -v error -i e.mkv -map 0 -c copy -f streamhash -)" ] ||
  { echo "the export's packets differ from the two passes'" >&2; exit 1; }
rm -rf lib e.mpg e.mkv; sync

: >export.t; : >e.t; : >ff.t
for ((i = 0; i < RUNS; i++)); do
  for k in $( ((i % 2)) && echo "two export" || echo "export two"); do
    if [ "$k" = export ]; then
      timed "$EXPORT" --no-nfo --no-thumb disk.img lib >>export.t
      rm -rf lib; sync
    else
      # The two passes timed apart, so that each one's peak memory is its own.
      timed "$TOOL" disk.img -p1 -e video/1.mpg e.mpg >>e.t
      timed ffmpeg -nostdin -v error -y -fflags +genpts -i e.mpg -map 0 -c copy e.mkv >>ff.t
      rm -f e.mpg e.mkv; sync
    fi
  done
done

paste -d' ' e.t ff.t | awk '{print $1 + $3, ($2 > $4 ? $2 : $4)}' >two.t
echo "export of a ${SIZE_MB} MiB recording to Matroska, warm cache, $RUNS runs each, taking turns"
# +genpts: a program stream stamps only some packets, and Matroska needs them all.
echo "baseline: spindig -e, then ffmpeg -fflags +genpts -map 0 -c copy to .mkv (two passes)"
printf '  %-34s %10s %10s %14s\n' command "median s" "min s" "peak RSS MiB"
row() {
  local label=$1 file=$2
  awk -v l="$label" -v m="$(cut -d' ' -f1 "$file" | median)" -v n="$(cut -d' ' -f1 "$file" | minimum)" \
    -v r="$(cut -d' ' -f2 "$file" | sort -g | tail -1)" \
    'BEGIN {printf "  %-34s %10.2f %10.2f %14.1f\n", l, m, n, r / 1024}'
}
row "spindig-export --no-nfo --no-thumb" export.t
row "spindig -e" e.t
row "ffmpeg -c copy" ff.t
row "both passes" two.t
awk -v a="$(cut -d' ' -f1 export.t | median)" -v b="$(cut -d' ' -f1 two.t | median)" \
  -v c="$(cut -d' ' -f1 export.t | minimum)" -v d="$(cut -d' ' -f1 two.t | minimum)" \
  'BEGIN {printf "ratio export / two passes: %.3fx (median), %.3fx (minimum)\n", (b > 0 ? a / b : 0), (d > 0 ? c / d : 0)}'
