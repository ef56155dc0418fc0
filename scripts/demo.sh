#!/usr/bin/env bash
# Builds spindig, writes a small demo recorder disk and runs the tool's main jobs on it.
# With ffmpeg at hand the disk's recordings, the deleted one too, are real MPEG-2 program
# streams (ffmpeg's test picture and tone), and ffprobe opens the extracted and the
# recovered recording. Run as root, it installs what the mount needs as well.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
source scripts/install.sh
install_missing "${need[@]}"
# spindig-mount needs libfuse 3 to build and fusermount3 to mount.
mount_needs=()
command -v pkg-config >/dev/null || mount_needs+=(pkg-config)
[ -f /usr/include/fuse3/fuse_lowlevel.h ] || mount_needs+=(libfuse3-dev)
command -v fusermount3 >/dev/null || mount_needs+=(fuse3)
if [ ${#mount_needs[@]} -gt 0 ] && [ "$(id -u)" = 0 ]; then
  install_missing "${mount_needs[@]}"
  mount_needs=()
fi
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DSPINDIG_TESTS=OFF >/dev/null
cmake --build build-demo -j"$(nproc 2>/dev/null || echo 2)" --target spindig spindig-mkimage

mkdir -p demo
recordings=()
if command -v ffmpeg >/dev/null; then
  # Three short recordings: 352x240 MPEG-2 video at 29.97 frames/s with MP2 sound, in
  # program streams as a recorder writes them.
  for n in 1 2 3; do
    ffmpeg -nostdin -v error -y \
      -f lavfi -i "testsrc=duration=$((n + 2)):size=352x240:rate=30000/1001" \
      -f lavfi -i "sine=frequency=$((220 * n)):duration=$((n + 2))" \
      -c:v mpeg2video -b:v 2M -c:a mp2 -b:a 128k -ar 48000 -f vob "demo/source$n.mpg"
    recordings+=(--recording "demo/source$n.mpg")
  done
  # The deleted recording, which -u --recover brings back.
  ffmpeg -nostdin -v error -y \
    -f lavfi -i "testsrc2=duration=2:size=352x240:rate=30000/1001" \
    -f lavfi -i "sine=frequency=880:duration=2" \
    -c:v mpeg2video -b:v 2M -c:a mp2 -b:a 128k -ar 48000 -f vob demo/deleted.mpg
  recordings+=(--deleted demo/deleted.mpg)
else
  echo "(ffmpeg is not installed: the demo disk gets made-up recordings that players refuse)"
fi
./build-demo/spindig-mkimage "${recordings[@]}" demo/disk.img
cd demo
tool=../build-demo/spindig
run() { echo; echo "\$ spindig $*"; "$tool" "$@"; }

run disk.img -p1 -l
run disk.img -p1 -v
run disk.img -d
run disk.img -d --json
rm -f 1.mpg
run disk.img -p1 -e video/1.mpg
ls -l 1.mpg
rm -rf recovered
run disk.img -p1 -u --recover
ls -l recovered

if command -v ffprobe >/dev/null && [ ${#recordings[@]} -gt 0 ]; then
  echo
  echo "\$ ffprobe 1.mpg"
  ffprobe -v error -show_entries format=format_name,duration:stream=codec_name,width,height \
    -of default=noprint_wrappers=1 1.mpg
  echo "1.mpg plays: open it with any video player (for example: ffplay 1.mpg)."
  for f in recovered/*.mpg; do
    echo
    echo "\$ ffprobe $f"
    ffprobe -v error -show_entries format=format_name,duration -of default=noprint_wrappers=1 "$f"
  done
fi

# spindig-mount, where libfuse 3 was found and the kernel offers FUSE: the demo disk
# mounted, listed, probed and compared byte for byte with extraction.
cd ..
if cmake --build build-demo -j"$(nproc 2>/dev/null || echo 2)" --target spindig-mount >/dev/null 2>&1 &&
   [ -c /dev/fuse ] && command -v fusermount3 >/dev/null; then
  cd demo
  mkdir -p mnt
  fusermount3 -u mnt 2>/dev/null || true
  show() { echo; echo "\$ $*"; "$@"; }
  show ../build-demo/spindig-mount disk.img mnt
  show ls -lR mnt/video mnt/shows
  if command -v ffprobe >/dev/null && [ ${#recordings[@]} -gt 0 ]; then
    show ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 mnt/video/1.mpg
  fi
  show cmp 1.mpg mnt/video/1.mpg && echo "same bytes as spindig -e"
  show fusermount3 -u mnt
elif [ ${#mount_needs[@]} -gt 0 ]; then
  echo
  echo "(spindig-mount skipped: run as root, or first: sudo apt-get install ${mount_needs[*]})"
else
  echo
  echo "(spindig-mount skipped: /dev/fuse is not available here)"
fi
