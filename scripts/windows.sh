#!/usr/bin/env bash
# The Windows build: cross-compiles spindig.exe and the test program with mingw-w64
# (statically linked), packs spindig.exe, spindig-mkimage.exe, the README and the manual
# as plain text into build-win/spindig-<version>-win64.zip (CPack's ZIP generator), then
# runs every test under wine. Installs what is missing.
# Usage: bash scripts/windows.sh [build-dir]   (default build-win)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-win}
mkdir -p "$build"
build=$(cd "$build" && pwd)

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
# 64-bit wine is enough for a 64-bit console program; wine32 (and i386) is not needed.
[ -x /usr/lib/wine/wine64 ] || need+=(wine wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(libgtest-dev)  # GoogleTest's sources
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
command -v groff >/dev/null || need+=(groff-base)  # the manual as plain text
source scripts/install.sh
install_missing "${need[@]}"

jobs=$(nproc 2>/dev/null || echo 2)
toolchain=$root/cmake/mingw-w64.cmake

# GoogleTest for the target, built once from Debian's source package.
gtest=$build/gtest-prefix
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "Building GoogleTest for Windows"
  cmake -S /usr/src/googletest -B "$build/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
  cmake --build "$build/googletest" -j"$jobs" >/dev/null
  cmake --install "$build/googletest" >/dev/null
fi

# The build as cmake/mingw-w64.cmake describes it, with the build machine's JSON library
# (CMake keeps its /usr/include away from the cross compiler) and the tests added.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DSPINDIG_TESTS=ON -DCMAKE_PREFIX_PATH="$gtest" >/dev/null
cmake --build "$build" -j"$jobs"

# The zip for Windows users.
(cd "$build" && cpack -G ZIP >/dev/null)
zip=$(ls "$build"/spindig-*-win64.zip)
listing=$(cmake -E tar tf "$zip")
for f in spindig.exe spindig-mkimage.exe README.txt spindig.txt; do
  grep -q "^spindig-[^/]*-win64/$f\$" <<<"$listing" || { echo "FAIL: $f is not in $zip" >&2; exit 1; }
done
if grep -q $'\b' "$build/doc/spindig.txt" || ! grep -q $'EXIT STATUS\r$' "$build/doc/spindig.txt"; then
  echo "FAIL: the manual in the zip is not plain text with CR LF line ends" >&2
  exit 1
fi
echo "Windows zip: $zip"

# wine without a display, in a prefix of its own; no Mono or Gecko installer dialogs.
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all DISPLAY= WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Creating the wine prefix"
  "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "NOT RUN: wine could not create its prefix in $WINEPREFIX; spindig.exe was built but no test ran" >&2
  exit 1
fi

# The tests start the tool by its Windows path; their scratch files live in the
# prefix's temporary directory.
SPINDIG_TOOL=$("$wine" winepath.exe -w "$build/spindig.exe" 2>/dev/null | tr -d '\r')
export SPINDIG_TOOL
echo "Running the tests under wine ($("$wine" --version 2>/dev/null || echo wine))"
cd "$build"
status=0
"$wine" ./tests/spindig_tests.exe </dev/null >"$build/wine-tests.log" 2>&1 || status=$?
/usr/lib/wine/wineserver -k 2>/dev/null || true

# Every skipped test says what it needs, which the Windows build lacks.
grep -E '^\[  (SKIPPED|FAILED) \]|^\[  PASSED  \]|Skipped$|needs .*Windows lacks|^\[==========\]' \
  "$build/wine-tests.log" | sed 's/^/  /' || true
grep -B1 -A0 'Skipped$' "$build/wine-tests.log" | grep -v '^--$' | grep -v 'Skipped$' | sed 's/^/  skip reason: /' || true
if [ "$status" -ne 0 ]; then
  echo "Windows tests FAILED under wine (status $status); full log: $build/wine-tests.log" >&2
  grep -E '^\[  FAILED  \]' "$build/wine-tests.log" >&2 || true
  exit 1
fi
echo "Windows tests passed under wine"
