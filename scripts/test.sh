#!/usr/bin/env bash
# Installs what the tests need when it is missing, builds, and runs every test twice:
# once in a release build and once under AddressSanitizer and UndefinedBehaviorSanitizer;
# the release build is also installed into a prefix and packaged (scripts/package_test.sh);
# then the fuzz targets, and the Windows build with the same tests under wine.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v ffmpeg >/dev/null || need+=(ffmpeg)
command -v fls >/dev/null || need+=(sleuthkit)
command -v sfdisk >/dev/null || need+=(fdisk)
command -v mke2fs >/dev/null || need+=(e2fsprogs)
command -v tmux >/dev/null || need+=(tmux)
command -v script >/dev/null || need+=(bsdutils)
command -v groff >/dev/null || need+=(groff-base)
command -v man >/dev/null || need+=(man-db)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
# spindig-mount and its tests through a real mount; the failing-drive tests serve images
# through FUSE too.
command -v pkg-config >/dev/null || need+=(pkg-config)
[ -f /usr/include/fuse3/fuse_lowlevel.h ] || need+=(libfuse3-dev)
command -v fusermount3 >/dev/null || need+=(fuse3)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
command -v jq >/dev/null || need+=(jq)
# The rescue map is read back with ddrescue's own tool.
command -v ddrescuelog >/dev/null || need+=(gddrescue)
# spindig-export and its tests: FFmpeg's libraries, ffprobe (with ffmpeg above), xmllint.
# pkg-config knows where the multiarch headers lie.
for lib in libavformat libavcodec libavutil libswscale; do
  pkg-config --exists "$lib" 2>/dev/null || need+=("$lib-dev")
done
command -v xmllint >/dev/null || need+=(libxml2-utils)
command -v python3 >/dev/null || need+=(python3)
source scripts/install.sh
install_missing "${need[@]}"

jobs=$(nproc 2>/dev/null || echo 2)

# The mount tests skip, each with this reason, where the kernel offers no FUSE.
if ! { [ -c /dev/fuse ] && (exec 3<>/dev/fuse) 2>/dev/null; }; then
  echo "note: /dev/fuse is not usable here; the tests through a real mount will be skipped"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSPINDIG_TESTS=ON >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")
# Installation into a prefix and the Debian package, from the release build.
bash scripts/package_test.sh build

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSPINDIG_SANITIZE=ON -DSPINDIG_TESTS=ON >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs")

# The fuzz targets over their corpora and regressions, then a short bounded hunt each.
bash scripts/fuzz.sh

# The Windows build: spindig.exe and the test program cross-compiled with mingw-w64, the
# same tests run under wine (scripts/windows.sh installs mingw-w64 and wine itself).
bash scripts/windows.sh
