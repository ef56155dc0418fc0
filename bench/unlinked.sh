#!/usr/bin/env bash
# Unlinked-scan speed: `spindig img -p -u` over a partition image with >= 1,000,000 free
# 4 KiB clusters and a tree of 4,040 entries, against `cat img >/dev/null` of the same
# image, warm page cache, median of several runs. Two images: "dense" (the free space
# holds data, so every free cluster is read) and "sparse" (the free space is holes, as
# on a freshly built image). The report must equal the list of deleted inodes placed.
#
#   bench/unlinked.sh                      1,050,000 free clusters, 5 runs
#   FREE=200000 RUNS=3 bench/unlinked.sh
#   COLD=1 bench/unlinked.sh               also one cold-cache pair per image (needs root)
set -euo pipefail

source "$(dirname "$0")/lib.sh"
FREE=${FREE:-1050000}
RUNS=${RUNS:-5}
make_workdir unlinked

build_generator make_unlinked_image "$WORK"
GEN=$WORK/make_unlinked_image

status=0
for mode in dense sparse; do
  img=$WORK/$mode.img
  echo "building the $mode image ($FREE free clusters) in $WORK" >&2
  "$GEN" "$img" "$WORK/expected" "$mode" "$FREE"
  cat "$img" >/dev/null  # warm the page cache

  "$TOOL" "$img" -p -u >"$WORK/report" 2>"$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
  if cmp -s "$WORK/report" "$WORK/expected"; then
    output="exact ($(($(wc -l <"$WORK/expected") - 2)) inodes reported)"
  else
    output="DIFFERS from the expected report"
    status=1
  fi

  declare -a t_cat=() t_tool=()
  for ((i = 0; i < RUNS; i++)); do
    t_cat+=("$(time_one cat "$img")")
    t_tool+=("$(time_one "$TOOL" "$img" -p -u)")
  done
  m_cat=$(printf '%s\n' "${t_cat[@]}" | median)
  m_tool=$(printf '%s\n' "${t_tool[@]}" | median)
  size_mb=$(($(stat -c %s "$img") / 1048576))
  echo "unlinked scan, $mode image of $size_mb MiB ($FREE free 4 KiB clusters), warm cache, median of $RUNS runs"
  printf '  runs (s): cat       '; for t in "${t_cat[@]}"; do awk -v t="$t" 'BEGIN {printf " %.3f", t}'; done; echo
  printf '  runs (s): spindig   '; for t in "${t_tool[@]}"; do awk -v t="$t" 'BEGIN {printf " %.3f", t}'; done; echo
  awk -v c="$m_cat" -v s="$m_tool" 'BEGIN {
    printf "  cat img >/dev/null       %8.3f s\n", c
    printf "  spindig img -p -u        %8.3f s   ratio %.3fx (target <= 1.0x)\n", s, s / c
  }'
  echo "  output: $output"
  if [ "${COLD:-0}" = 1 ]; then
    drop_caches; c=$(time_one cat "$img")
    drop_caches; s=$(time_one "$TOOL" "$img" -p -u)
    awk -v c="$c" -v s="$s" 'BEGIN {
      printf "  cold cache, one run: cat %.3f s, spindig %.3f s, ratio %.3fx\n", c, s, s / c }'
  fi
  rm -f "$img"
done
exit $status
