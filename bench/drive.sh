#!/usr/bin/env bash
# What spindig's operations would cost on the recorder's own drive: each runs in process
# on a 40 GB recorder disk (sparse) read through the drive model (tests/support/
# drive_model.*), and the table gives the simulated time, the sorted sweep of the sectors
# it read (the least any order of those reads costs), their ratio, and the ratio to a dd
# of every used sector. Simulated time is deterministic: no repetitions, no cache states.
# RECORDINGS (default 6, of 1-6 GB each) sets the disk's size; the extraction writes
# them out in full to the scratch directory, then removes them.
set -euo pipefail

source "$(dirname "$0")/lib.sh"
recordings=${RECORDINGS:-6}
make_workdir drive
work=$WORK

build_generator make_recorder_disk "$work"
c++ -O2 -std=c++20 -I"$ROOT/src" -I"$ROOT/tests" "$ROOT/bench/drive_bench.cpp" \
  "$ROOT/tests/support/drive_model.cpp" "$BUILD/libspindig_core.a" -o "$work/drive_bench"

echo "building a recorder disk of $recordings recordings"
"$work/make_recorder_disk" "$work/recorder.img" "$work/used" "$recordings"
mkdir -p "$work/scratch"
"$work/drive_bench" "$work/recorder.img" "$work/used" "$work/scratch"
