#!/usr/bin/env bash
# Builds spindig, writes a small demo recorder disk and runs the tool's main jobs on it.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v cmake >/dev/null && command -v g++ >/dev/null || {
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq cmake g++ >/dev/null
}
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DSPINDIG_TESTS=OFF >/dev/null
cmake --build build-demo -j"$(nproc 2>/dev/null || echo 2)" --target spindig spindig-mkimage

mkdir -p demo
./build-demo/spindig-mkimage demo/disk.img
cd demo
tool=../build-demo/spindig
run() { echo; echo "\$ spindig $*"; "$tool" "$@"; }

run disk.img -p1 -l
run disk.img -p1 -v
run disk.img -d
rm -f 1.mpg
run disk.img -p1 -e video/1.mpg
ls -l 1.mpg
run disk.img -p1 -u
