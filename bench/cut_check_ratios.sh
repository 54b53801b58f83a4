#!/usr/bin/env bash
# The cost of the judge in a plane cut or a spline cut: whole bench processes with the judge and
# with --no-check, alternating so both see the same machine. A first pair, not counted, warms the
# file cache. Prints each round (wall seconds of both processes and their ratio), then the median
# and the worst ratio:
#   [ROUNDS=5] bench/cut_check_ratios.sh build/bench/plane_cut_bench MODEL --origin X Y Z --normal X Y Z --mode lap_joint
#   [ROUNDS=5] bench/cut_check_ratios.sh build/bench/spline_cut_bench MODEL
set -euo pipefail
BENCH=${1:?bench path}
shift
ROUNDS=${ROUNDS:-5}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
run() {  # run OUT_TIME [--no-check]
  local out=$1
  shift
  /usr/bin/time -o "$out" -f "%e %M" "$BENCH" "$@" >"$WORK/last.json" 2>/dev/null || true
}
run "$WORK/warm" "$@"
run "$WORK/warm" "$@" --no-check
ratios=()
for ((round = 1; round <= ROUNDS; round++)); do
  run "$WORK/with" "$@"
  read -r with_s with_kb <"$WORK/with"
  run "$WORK/without" "$@" --no-check
  read -r without_s without_kb <"$WORK/without"
  ratio=$(awk -v a="$with_s" -v b="$without_s" 'BEGIN { printf "%.3f", a / b }')
  ratios+=("$ratio")
  echo "round $round: with the judge ${with_s} s (peak $((with_kb / 1024)) MB), without ${without_s} s (peak $((without_kb / 1024)) MB), ratio ${ratio}"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ r[NR] = $1 } END {
  printf "whole process with / without the judge: median %.3f, worst %.3f over %d rounds\n",
    (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2), r[NR], NR }'
