#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, runs each over its kept corpus, the seeds
# from the image builder and the saved regression inputs, then fuzzes each for
# FUZZ_SECONDS (default 60). Fails on any finding: a crash, a sanitizer report, a run
# longer than FUZZ_TIMEOUT seconds, or memory past the limits below.
#
#   bash scripts/fuzz.sh                  # what CI runs: about a minute per target
#   FUZZ_SECONDS=3600 bash scripts/fuzz.sh   # a longer hunt
#   FUZZ_TARGETS="run" FUZZ_SECONDS=600 bash scripts/fuzz.sh
#
# New inputs that add coverage land in build-fuzz/work/<target>/corpus; keep them with
# scripts/fuzz-keep.sh. Findings are saved in build-fuzz/work/<target>/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"run lookup inode ddrescue_map rescue"}
timeout=${FUZZ_TIMEOUT:-5}
# Inputs are at most 64 KiB (the last drive padded to at most 255 KiB); the code's own
# buffers are a few MiB. 1 GiB of RSS leaves room for the sanitizers' bookkeeping, and a
# single allocation past 256 MiB can only come from sizes the disk claims, not holds.
limits=(-timeout="$timeout" -rss_limit_mb=1024 -malloc_limit_mb=256)

need=()
command -v clang++ >/dev/null || need+=(clang)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  need+=(libclang-rt-14-dev)
command -v cmake >/dev/null || need+=(cmake)
source scripts/install.sh
install_missing "${need[@]}"

jobs=$(nproc 2>/dev/null || echo 2)
build=build-fuzz
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSPINDIG_FUZZ=ON -DSPINDIG_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target fuzz_run fuzz_lookup fuzz_inode fuzz_ddrescue_map \
  fuzz_rescue fuzz_make_seeds

rm -rf "$build/seeds"
"$build/fuzz/fuzz_make_seeds" "$build/seeds" >/dev/null

# Images and extracted files of the runs live in memory where possible, in a short
# directory (drive names are at most 31 bytes) removed at the end.
scratch=$(mktemp -d /dev/shm/sdfzXXXX 2>/dev/null || mktemp -d /tmp/sdfzXXXX)
trap 'rm -rf "$scratch"' EXIT
export SPINDIG_FUZZ_DIR="$scratch"

status=0
for t in $targets; do
  bin="$PWD/$build/fuzz/fuzz_$t"
  work="$build/work/$t"
  mkdir -p "$work/corpus" "$work/artifacts"
  max_len=65536
  [ "$t" = inode ] && max_len=1024
  # A target with a dictionary of its own (the mapfile's tokens) uses it; the others the disk's.
  dict=fuzz/spindig.dict
  [ -f "fuzz/$t.dict" ] && dict="fuzz/$t.dict"
  opts=("${limits[@]}" -max_len=$max_len -dict="$dict" -artifact_prefix="$work/artifacts/")

  # Every kept input (stored gzip-compressed: mostly zeros), seed and regression once.
  rm -rf "$work/kept" && mkdir -p "$work/kept"
  for f in fuzz/corpus/"$t"/*.gz; do
    [ -e "$f" ] && gunzip -c "$f" >"$work/kept/$(basename "$f" .gz)"
  done
  inputs=()
  for d in "$work/kept" "$build/seeds/$t" "fuzz/regressions/$t"; do
    [ -d "$d" ] && [ -n "$(ls -A "$d")" ] && inputs+=("$d")
  done
  echo "== fuzz_$t: ${#inputs[@]} input directories, then ${seconds}s of fuzzing"
  if [ ${#inputs[@]} -gt 0 ]; then
    files=()
    for d in "${inputs[@]}"; do files+=("$d"/*); done
    if ! "$bin" "${opts[@]}" -runs=1 "${files[@]}" >"$work/replay.log" 2>&1; then
      echo "fuzz_$t: a kept input fails:"; tail -n 40 "$work/replay.log"; status=1; continue
    fi
  fi

  # A bounded hunt from all of them.
  for d in "${inputs[@]}"; do cp -n "$d"/* "$work/corpus/" 2>/dev/null || true; done
  if ! "$bin" "${opts[@]}" -max_total_time="$seconds" -print_final_stats=1 "$work/corpus" \
      >"$work/fuzz.log" 2>&1; then
    echo "fuzz_$t: finding:"; tail -n 60 "$work/fuzz.log"; status=1; continue
  fi
  grep -aE "^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)" "$work/fuzz.log" || true
done
exit $status
