#!/usr/bin/env bash
# Extraction speed and memory: times `spindig img -p1 -e video/big.mpg <out>` against
# `cp --reflink=never` of a plain file holding the same bytes on the same file system,
# warm page cache, median of several runs, and reports spindig's peak RSS for a small
# and a large file. Prints median and minimum wall times: this machine's timings are
# noisy, and the three commands take turns so the noise falls on all of them.
#
#   bench/extract.sh            2 GiB recording, 9 runs
#   SIZE_MB=256 RUNS=3 bench/extract.sh
#   COLD=1 bench/extract.sh     also one cold-cache pair (needs root)
set -euo pipefail

source "$(dirname "$0")/lib.sh"
SIZE_MB=${SIZE_MB:-2048}
RUNS=${RUNS:-9}
make_workdir extract

need /usr/bin/time time
build_generator make_extract_image "$WORK"
GEN=$WORK/make_extract_image

SIZE=$((SIZE_MB * 1024 * 1024))
echo "writing a ${SIZE_MB} MiB recording into $WORK" >&2
"$GEN" "$WORK/disk.img" "$WORK/plain.bin" "$SIZE"
cat "$WORK/disk.img" "$WORK/plain.bin" >/dev/null  # warm the page cache

minimum() { sort -g | head -1; }

# One run of a command that writes $1: prints "wall cpu" in seconds. The output is
# removed and everything flushed outside the measured time.
timed() {
  local out=$1; shift
  rm -f "$out"; sync
  /usr/bin/time -f "%e %U %S" -o "$WORK/time" "$@" >/dev/null 2>"$WORK/err"
  rm -f "$out"; sync
  awk '{printf "%s %.2f\n", $1, $2 + $3}' "$WORK/time"
}

check_output() {  # the extraction must really produce the bytes: compare once
  local name=$1 extra=$2
  (cd "$WORK" && "$TOOL" disk.img -p1 -e video/big.mpg "$name" >/dev/null 2>&1)
  local want=$((SIZE + extra)) got; got=$(stat -c %s "$WORK/$name")
  [ "$got" -eq "$want" ] || { echo "unexpected output size $got (want $want)" >&2; exit 1; }
  if [ "$extra" -eq 0 ]; then cmp "$WORK/$name" "$WORK/plain.bin"
  else cmp -i 56:0 -n "$SIZE" "$WORK/$name" "$WORK/plain.bin"; fi
  rm -f "$WORK/$name"
}
check_output out.bin 0   # also the untimed first runs that warm up the output path
check_output out.mpg 60
if [ -n "$BASE_TOOL" ]; then TOOL=$BASE_TOOL check_output out.bin 0; TOOL=$BASE_TOOL check_output out.mpg 60; fi
cd "$WORK"
timed plain.copy cp --reflink=never plain.bin plain.copy >/dev/null

# The three commands take turns, each in every place of the order equally often: on
# this machine the place in a series of large writes matters more than the command.
run_one() {
  case $1 in
    cp) timed plain.copy cp --reflink=never plain.bin plain.copy >>cp.t ;;
    mpg) timed out.mpg "$TOOL" disk.img -p1 -e video/big.mpg out.mpg >>mpg.t ;;
    bin) timed out.bin "$TOOL" disk.img -p1 -e video/big.mpg out.bin >>bin.t ;;
    # At a terminal, with the live progress line drawn (script gives it a terminal).
    tty) timed out.mpg script -q -e -c "$TOOL disk.img -p1 -e video/big.mpg out.mpg" /dev/null \
           </dev/null >>tty.t ;;
  esac
}
: >cp.t; : >mpg.t; : >bin.t; : >tty.t
order=(cp mpg bin)
command -v script >/dev/null && order+=(tty)
for ((i = 0; i < RUNS; i++)); do
  for ((j = 0; j < ${#order[@]}; j++)); do run_one "${order[(i + j) % ${#order[@]}]}"; done
done

echo "extraction of a ${SIZE_MB} MiB recording, warm cache, $RUNS runs each, taking turns"
echo "baseline: cp --reflink=never (plain read/write copy) of the same bytes, same file system"
printf '  %-24s %10s %10s %10s %12s %12s\n' command "median s" "min s" "cpu s" "ratio(med)" "ratio(min)"
cp_med=$(cut -d' ' -f1 cp.t | median); cp_min=$(cut -d' ' -f1 cp.t | minimum)
for k in "${order[@]}"; do
  case $k in cp) label="cp --reflink=never" ;; mpg) label="spindig -e ... out.mpg" ;; bin) label="spindig -e ... out.bin" ;; tty) label="same, at a terminal" ;; esac
  med=$(cut -d' ' -f1 $k.t | median); min=$(cut -d' ' -f1 $k.t | minimum); cpu=$(cut -d' ' -f2 $k.t | median)
  awk -v l="$label" -v m="$med" -v n="$min" -v c="$cpu" -v cm="$cp_med" -v cn="$cp_min" \
    'BEGIN {printf "  %-24s %10.2f %10.2f %10.2f %11.3fx %11.3fx\n", l, m, n, c, (cm > 0 ? m / cm : 0), (cn > 0 ? n / cn : 0)}'
done
for k in "${order[@]}"; do printf '  runs %-4s' "$k:"; cut -d' ' -f1 $k.t | tr '\n' ' '; echo; done
BENCH_TIMER="timed out.mpg" vs_baseline "spindig -e ... out.mpg" "$RUNS" \
  "$TOOL" disk.img -p1 -e video/big.mpg out.mpg

# The same copies into /dev/null: the read side and the tool's own work, without the
# page allocation of a new 2 GiB local file, which makes the numbers above noisy here.
: >cpn.t; : >sdn.t
for ((i = 0; i < RUNS; i++)); do
  timed /dev/null/x cp --reflink=never plain.bin /dev/null >>cpn.t
  echo y >"$WORK/yes"
  timed /dev/null/x sh -c "\"\$0\" disk.img -p1 -e video/big.mpg /dev/null <yes" "$TOOL" >>sdn.t
done
cpn=$(cut -d' ' -f1 cpn.t | median); sdn=$(cut -d' ' -f1 sdn.t | median)
awk -v c="$cpn" -v s="$sdn" 'BEGIN {
  printf "into /dev/null, median: cp %.2f s, spindig %.2f s, ratio %.3fx\n", c, s, (c > 0 ? s / c : 0) }'
BENCH_TIMER="timed /dev/null/x" vs_baseline "spindig -e ... /dev/null" "$RUNS" \
  sh -c "\"\$0\" disk.img -p1 -e video/big.mpg /dev/null <yes" "$TOOL"

rss() {  # peak RSS in KiB of one extraction
  local remote=$1 out=$2
  rm -f "$out"
  /usr/bin/time -v "$TOOL" disk.img -p1 -e "$remote" "$out" 2>&1 >/dev/null |
    awk -F': ' '/Maximum resident set size/ {print $2}'
  rm -f "$out"
}
rss_small=$(rss video/small.mpg small.mpg)
rss_big=$(rss video/big.mpg big.mpg)

echo "peak RSS of spindig: small file (100 KB) ${rss_small} KiB, ${SIZE_MB} MiB file ${rss_big} KiB"

if [ "${COLD:-0}" = 1 ]; then
  drop_caches; c=$(timed plain.copy cp --reflink=never plain.bin plain.copy | cut -d' ' -f1)
  drop_caches; m=$(timed out.mpg "$TOOL" disk.img -p1 -e video/big.mpg out.mpg | cut -d' ' -f1)
  awk -v c="$c" -v m="$m" 'BEGIN {
    printf "cold cache, one run each: cp %.2f s, spindig %.2f s, ratio %.3fx\n", c, m, (c > 0 ? m / c : 0) }'
fi
