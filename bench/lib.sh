# Shared set-up of the benchmarks, sourced by each: packages, the release build of
# spindig and the image generator a benchmark needs, and the timing helpers.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/install.sh"
BUILD=${SPINDIG_BENCH_BUILD:-$ROOT/build-bench}
TOOL=$BUILD/spindig

# SPINDIG_BENCH_BASELINE=<git revision>: that revision's spindig (and spindig-mount) too,
# built from an export of the tree kept in $ROOT/build-baseline-<sha>, so that a
# benchmark times it against this build in the same run. Empty $BASE_TOOL: no baseline.
BASE_TOOL=
BASE_MOUNT=
if [ -n "${SPINDIG_BENCH_BASELINE:-}" ]; then
  BASE_SHA=$(git -C "$ROOT" rev-parse --verify "$SPINDIG_BENCH_BASELINE^{commit}") || exit 1
  BASE_DIR=$ROOT/build-baseline-${BASE_SHA:0:12}
  BASE_TOOL=$BASE_DIR/build/spindig
  BASE_MOUNT=$BASE_DIR/build/spindig-mount
fi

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
  build_baseline spindig
  c++ -O2 -std=c++20 -I"$ROOT/src" -I"$ROOT/tests" "$ROOT/bench/$1.cpp" \
    "$BUILD/libspindig_image_builder.a" "$BUILD/libspindig_core.a" -o "$2/$1"
}

# Builds the named targets of the baseline revision, when one is set. Its tree is
# exported once (the sha names it, so it never goes stale) and moved into place whole,
# so that an interrupted export is not taken for a tree.
build_baseline() {  # targets
  [ -n "$BASE_TOOL" ] || return 0
  if [ ! -d "$BASE_DIR/src" ]; then
    rm -rf "$BASE_DIR/src.part"
    mkdir -p "$BASE_DIR/src.part"
    git -C "$ROOT" archive "$BASE_SHA" | tar -x -C "$BASE_DIR/src.part"
    mv "$BASE_DIR/src.part" "$BASE_DIR/src"
  fi
  cmake -S "$BASE_DIR/src" -B "$BASE_DIR/build" -DCMAKE_BUILD_TYPE=Release -DSPINDIG_TESTS=OFF >/dev/null
  cmake --build "$BASE_DIR/build" -j2 --target "$@" >/dev/null
}

# The baseline's form of a command, in the array BASE_CMD: $TOOL and $MOUNT among its
# words replaced by the baseline's binaries.
baseline_command() {  # command...
  local a
  BASE_CMD=()
  for a in "$@"; do
    if [ "$a" = "$TOOL" ]; then a=$BASE_TOOL
    elif [ -n "${MOUNT:-}" ] && [ "$a" = "$MOUNT" ]; then a=$BASE_MOUNT; fi
    BASE_CMD+=("$a")
  done
}

# With a baseline: runs a command and the same command on the baseline's binaries in
# turns, baseline first, $2 times each, and prints the medians, old and new, and the
# ratio new/old (lower is better) on one line. The baseline's run is its
# baseline_command, with $TOOL and $MOUNT set to the baseline's for the functions it
# calls. Each run is `$BENCH_TIMER command...` (time_one when unset), whose
# output begins with the seconds. Prints nothing without a baseline.
vs_baseline() {  # label, runs, command...
  [ -n "$BASE_TOOL" ] || return 0
  local label=$1 runs=$2 i
  shift 2
  baseline_command "$@"
  : >"$WORK/base.t"; : >"$WORK/current.t"
  for ((i = 0; i < runs; i++)); do
    TOOL=$BASE_TOOL MOUNT=$BASE_MOUNT ${BENCH_TIMER:-time_one} "${BASE_CMD[@]}" >>"$WORK/base.t"
    ${BENCH_TIMER:-time_one} "$@" >>"$WORK/current.t"
  done
  awk -v l="$label" -v r="$SPINDIG_BENCH_BASELINE" -v b="$(cut -d' ' -f1 "$WORK/base.t" | median)" \
    -v c="$(cut -d' ' -f1 "$WORK/current.t" | median)" 'BEGIN {
    printf "  %-34s old (%s) %8.3f s  new %8.3f s  ratio new/old %.3fx\n",
      l, r, b, c, (b > 0 ? c / b : 0) }'
}

# With a baseline: whether the baseline's run of a command prints what the current
# one prints (standard output and exit status), so that the two do the same work.
same_as_baseline() {  # label, command...
  [ -n "$BASE_TOOL" ] || return 0
  local label=$1 s b
  shift
  baseline_command "$@"
  "$@" >"$WORK/current.out" 2>/dev/null </dev/null && s=0 || s=$?
  TOOL=$BASE_TOOL MOUNT=$BASE_MOUNT "${BASE_CMD[@]}" >"$WORK/base.out" 2>/dev/null </dev/null && b=0 || b=$?
  if [ "$s" = "$b" ] && cmp -s "$WORK/current.out" "$WORK/base.out"; then
    echo "  $label: baseline $SPINDIG_BENCH_BASELINE prints the same ($(wc -l <"$WORK/base.out") lines, status $b)"
  else
    echo "  $label: baseline $SPINDIG_BENCH_BASELINE DIFFERS: $(wc -l <"$WORK/base.out") lines, status $b; current $(wc -l <"$WORK/current.out") lines, status $s"
  fi
}
