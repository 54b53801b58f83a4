#!/usr/bin/env bash
# The cost of the judge in a plane cut, a spline cut or a Split: whole bench processes with the
# judge and with --no-check, alternating so both see the same machine, and the cuts as the bench
# times them (plane_cut_bench's cut_s; spline_cut_bench's closed and open total_s; split_bench's
# planning_s + run_s). A first pair, not counted, warms the file cache. Prints each round, then
# the medians and the worst ratios, of the wall time and of the CPU time (user + system):
#   [ROUNDS=5] bench/cut_check_ratios.sh build/bench/plane_cut_bench MODEL --origin X Y Z --normal X Y Z --mode lap_joint
#   [ROUNDS=5] bench/cut_check_ratios.sh build/bench/spline_cut_bench MODEL
#   [ROUNDS=5] bench/cut_check_ratios.sh build/bench/split_bench MODEL --box 60 60 60 --mode male_female --engine legacy --out DIR
# A Split whose check refuses a piece still counts (split_bench exits 3 then); it starts with the
# malloc settings the program hands its split processes, as bench/split_ratios.sh does.
set -euo pipefail
BENCH=${1:?bench path}
shift
ROUNDS=${ROUNDS:-5}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
if [ "$(basename "$BENCH")" = split_bench ]; then
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
  GLIBC_TUNABLES=$("$BENCH" --tunables)
  export GLIBC_TUNABLES
fi
run() {  # run OUT_TIME [--no-check]
  local out=$1
  shift
  /usr/bin/time -o "$out" -f "%e %M %U %S" "$BENCH" "$@" >"$WORK/last.json" 2>/dev/null || true
}
# The cut's own seconds in the last run's JSON line.
inner() {
  tail -n 1 "$WORK/last.json" | python3 -c 'import json, sys
d = json.loads(sys.stdin.read())
if "cut_s" in d: s = d["cut_s"]
elif "run_s" in d: s = d.get("planning_s", 0) + d["run_s"]
else: s = d["closed"].get("total_s", 0) + d["open"].get("total_s", 0)
print("%.4f" % s)'
}
summary() {
  sort -n | awk -v what="$1" '{ r[NR] = $1 } END {
    printf "%s: median %.3f, worst %.3f over %d rounds\n", what,
      (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2), r[NR], NR }'
}
run "$WORK/warm" "$@"
run "$WORK/warm" "$@" --no-check
ratios=()
cpu_ratios=()
inner_ratios=()
for ((round = 1; round <= ROUNDS; round++)); do
  run "$WORK/with" "$@"
  read -r with_s with_kb with_user with_sys <"$WORK/with"
  with_inner=$(inner)
  run "$WORK/without" "$@" --no-check
  read -r without_s without_kb without_user without_sys <"$WORK/without"
  without_inner=$(inner)
  ratio=$(awk -v a="$with_s" -v b="$without_s" 'BEGIN { printf "%.3f", a / b }')
  with_cpu=$(awk -v u="$with_user" -v s="$with_sys" 'BEGIN { printf "%.2f", u + s }')
  without_cpu=$(awk -v u="$without_user" -v s="$without_sys" 'BEGIN { printf "%.2f", u + s }')
  cpu_ratio=$(awk -v a="$with_cpu" -v b="$without_cpu" 'BEGIN { printf "%.3f", a / b }')
  inner_ratio=$(awk -v a="$with_inner" -v b="$without_inner" 'BEGIN { printf "%.3f", a / b }')
  ratios+=("$ratio")
  cpu_ratios+=("$cpu_ratio")
  inner_ratios+=("$inner_ratio")
  echo "round $round: process with the judge ${with_s} s (peak $((with_kb / 1024)) MB), without ${without_s} s (peak $((without_kb / 1024)) MB), ratio ${ratio}; CPU ${with_cpu} s against ${without_cpu} s, ratio ${cpu_ratio}; the cuts ${with_inner} s against ${without_inner} s, ratio ${inner_ratio}"
done
printf '%s\n' "${ratios[@]}" | summary "whole process with / without the judge"
printf '%s\n' "${cpu_ratios[@]}" | summary "CPU time of the whole process with / without the judge"
printf '%s\n' "${inner_ratios[@]}" | summary "the cuts as timed inside, with / without the judge"
