#!/usr/bin/env bash
# The demo's path with real MPEG: ffmpeg makes a short program stream, spindig-mkimage
# puts it on a demo disk, spindig extracts it, and ffprobe must open the result and find
# both streams; the show list's time becomes the file's modification time. Also checks
# that spindig-mkimage --help prints its usage instead of writing a file.
# Usage: demo_recording_test.sh <spindig> <spindig-mkimage>
set -uo pipefail
tool=$1
mkimage=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

help=$("$mkimage" --help)
[ $? -eq 0 ] || fail "--help: exit status"
[[ $help == usage:*--recording* ]] || fail "--help: no usage text: $help"
[ -e --help ] && fail "--help: wrote a file named --help"
"$mkimage" >/dev/null 2>&1 && fail "no image name: accepted"
"$mkimage" --recording missing.mpg d.img >/dev/null 2>&1 && fail "missing recording: accepted"

if ! command -v ffmpeg >/dev/null || ! command -v ffprobe >/dev/null; then
  echo "SKIP: ffmpeg and ffprobe are not installed"
  [ "$failures" -eq 0 ] && exit 77 || exit 1
fi

for n in 1 2; do
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=duration=2:size=352x240:rate=30000/1001" \
    -f lavfi -i "sine=frequency=440:duration=2" -c:v mpeg2video -b:v 2M -c:a mp2 -b:a 128k \
    -ar 48000 -f vob "source$n.mpg" || fail "ffmpeg"
done
"$mkimage" --recording source1.mpg --recording source2.mpg disk.img || fail "mkimage"
"$tool" disk.img -d >shows.txt 2>&1
grep -q '^2\.mpg$' shows.txt || fail "the show list lacks 2.mpg"
"$tool" disk.img -p1 -e video/2.mpg </dev/null >/dev/null 2>&1 || fail "extraction"
# The recording as stored, behind the 56 bytes of stream headers the extraction adds.
cmp -s <(tail -c +57 2.mpg | head -c "$(stat -c %s source2.mpg)") source2.mpg ||
  fail "the extracted recording does not hold the source's bytes"
streams=$(ffprobe -v error -show_entries stream=codec_name -of default=noprint_wrappers=1:nokey=1 2.mpg 2>&1)
[ $? -eq 0 ] || fail "ffprobe refused 2.mpg: $streams"
[ "$(printf '%s\n' "$streams" | sort | tr '\n' ' ')" = "mp2 mpeg2video " ] ||
  fail "ffprobe streams: $streams"
errors=$(ffmpeg -nostdin -v error -i 2.mpg -f null - 2>&1)
[ -z "$errors" ] || fail "ffmpeg decoding 2.mpg: $errors"
[ "$(stat -c %Y 2.mpg)" = 1000086400 ] || fail "modification time $(stat -c %Y 2.mpg)"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "demo recording checks passed"
