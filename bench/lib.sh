# Shared set-up of the benchmarks, sourced by each: packages, the release build of
# spindig and the image generator a benchmark needs, and the timing helpers.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/install.sh"
BUILD=${SPINDIG_BENCH_BUILD:-$ROOT/build-bench}
TOOL=$BUILD/spindig

# A scratch directory for this benchmark in $WORK, removed when the script exits, with
# every loop device that attach_loop attached.
LOOPS=()
make_workdir() {  # name
  WORK=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/spindig-$1-XXXXXX")
  trap bench_cleanup EXIT
}
bench_cleanup() {
  detach_loops
  [ -n "${WORK:-}" ] && rm -rf "$WORK"
}

# Attaches an image read-only to a free loop device; its name in $LOOP. False when the
# machine gives none (no root, no loop driver, none free).
attach_loop() {  # image
  LOOP=$(losetup -f --show -r "$1" 2>/dev/null) || return 1
  LOOPS+=("$LOOP")
}

# Detaches every loop device attached so far.
detach_loops() {
  local d
  for d in "${LOOPS[@]}"; do losetup -d "$d" 2>/dev/null || true; done
  LOOPS=()
}

# Empties the page cache (needs root).
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }

# The median of the numbers on standard input, one a line (the lower middle one of an even count).
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Wall seconds, to a tenth of a millisecond, of one run of a command or function. Its
# standard output and error go to the files $TIME_OUT and $TIME_ERR (discarded when they
# are unset), its standard input is empty, and a run that fails is timed like any other.
time_one() {
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >"${TIME_OUT:-/dev/null}" 2>"${TIME_ERR:-/dev/null}" </dev/null || true
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f\n", b - a}'
}

# Installs the Debian package when the command is missing; what it says goes to
# standard error, away from the figures.
need() {  # command, Debian package
  command -v "$1" >/dev/null 2>&1 && return
  install_missing "$2" >&2
}

# Builds spindig and bench/<name>.cpp against the image builder into <dir>/<name>.
build_generator() {  # name, dir
  need cmake cmake
  need c++ g++
  [ -f /usr/include/nlohmann/json.hpp ] || install_missing nlohmann-json3-dev >&2
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSPINDIG_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j2 --target spindig spindig_image_builder >/dev/null
  c++ -O2 -std=c++20 -I"$ROOT/src" -I"$ROOT/tests" "$ROOT/bench/$1.cpp" \
    "$BUILD/libspindig_image_builder.a" "$BUILD/libspindig_core.a" -o "$2/$1"
}
