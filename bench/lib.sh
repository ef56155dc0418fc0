# Shared set-up of the benchmarks, sourced by each: packages, the release build of
# spindig and the image generator a benchmark needs.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${SPINDIG_BENCH_BUILD:-$ROOT/build-bench}
TOOL=$BUILD/spindig

# A scratch directory for this benchmark in $WORK, removed when the script exits.
make_workdir() {  # name
  WORK=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/spindig-$1-XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
}

need() {  # command, Debian package
  command -v "$1" >/dev/null 2>&1 && return
  echo "installing $2" >&2
  (apt-get update -qq && apt-get install -y -qq "$2") >/dev/null
}

# Builds spindig and bench/<name>.cpp against the image builder into <dir>/<name>.
build_generator() {  # name, dir
  need cmake cmake
  need c++ g++
  [ -f /usr/include/nlohmann/json.hpp ] ||
    (apt-get update -qq && apt-get install -y -qq nlohmann-json3-dev) >/dev/null
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSPINDIG_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j2 --target spindig spindig_image_builder >/dev/null
  c++ -O2 -std=c++20 -I"$ROOT/src" -I"$ROOT/tests" "$ROOT/bench/$1.cpp" \
    "$BUILD/libspindig_image_builder.a" "$BUILD/libspindig_core.a" -o "$2/$1"
}
