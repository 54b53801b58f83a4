#!/usr/bin/env bash
# Times whole split_bench processes against the baseline (the model read into a mesh and written
# back as STL once), alternating the two so both see the same machine. Two ratios,
# both against the baseline's own read and write (its JSON total_s), not its process:
#   - the split's whole process, start-up and exit included;
#   - the split as split_bench times it (its JSON planning_s + run_s: the grid, the load and
#     every box), as the baseline times its read and write.
# Both start with the malloc settings in their environment, as the program starts its split
# processes (so neither restarts itself to take them). A first round, not counted, warms the
# file cache and the disk. Prints each round, then the medians and the worst:
#   [ROUNDS=6] bench/split_ratios.sh build/bench/split_bench MODEL.stl --box SX SY SZ --mode male_female
set -euo pipefail
BENCH=${1:?split_bench path}
MODEL=${2:?model}
shift 2
ROUNDS=${ROUNDS:-6}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
GLIBC_TUNABLES=$("$BENCH" --tunables)
export GLIBC_TUNABLES
"$BENCH" "$MODEL" --baseline --out "$WORK/base" >/dev/null 2>&1
"$BENCH" "$MODEL" "$@" --out "$WORK/split" >/dev/null 2>&1
rm -rf "$WORK/base" "$WORK/split"
field() { tail -n 1 "$1" | grep -o "\"$2\":[0-9.e+-]*" | cut -d: -f2; }
summary() {
  sort -n | awk -v what="$1" '{ r[NR] = $1 } END {
    printf "%s: median %.2f, worst %.2f over %d rounds\n", what,
      (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2), r[NR], NR }'
}
ratios=()
inner_ratios=()
for ((round = 1; round <= ROUNDS; round++)); do
  /usr/bin/time -o "$WORK/base_time" -f "%e %M" "$BENCH" "$MODEL" --baseline --out "$WORK/base" >"$WORK/base.json" 2>/dev/null
  /usr/bin/time -o "$WORK/split_time" -f "%e %M" "$BENCH" "$MODEL" "$@" --out "$WORK/split" >"$WORK/split.json" 2>/dev/null
  read -r base_process_s _ <"$WORK/base_time"
  read -r split_s split_kb <"$WORK/split_time"
  base_s=$(field "$WORK/base.json" total_s)
  inner_s=$(awk -v p="$(field "$WORK/split.json" planning_s)" -v r="$(field "$WORK/split.json" run_s)" 'BEGIN { printf "%.3f", p + r }')
  ratio=$(awk -v s="$split_s" -v b="$base_s" 'BEGIN { printf "%.2f", s / b }')
  inner=$(awk -v s="$inner_s" -v b="$base_s" 'BEGIN { printf "%.2f", s / b }')
  ratios+=("$ratio")
  inner_ratios+=("$inner")
  echo "round $round: baseline read+write ${base_s} s (its process ${base_process_s} s); split process ${split_s} s (peak $((split_kb / 1024)) MB), ratio ${ratio}; split as timed inside ${inner_s} s, ratio ${inner}"
  tail -n 1 "$WORK/split.json"
  rm -rf "$WORK/base" "$WORK/split"
done
printf '%s\n' "${ratios[@]}" | summary "whole process"
printf '%s\n' "${inner_ratios[@]}" | summary "split as timed inside"
