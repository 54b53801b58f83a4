#!/usr/bin/env bash
# Times whole split_bench processes against the baseline (the model read and written back once),
# alternating the two so both see the same machine, and prints each round's ratio, then the
# median and the worst:
#   [ROUNDS=6] bench/split_ratios.sh build/bench/split_bench MODEL.stl --box SX SY SZ --mode male_female
set -euo pipefail
BENCH=${1:?split_bench path}
MODEL=${2:?model}
shift 2
ROUNDS=${ROUNDS:-6}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
ratios=()
for ((round = 1; round <= ROUNDS; round++)); do
  /usr/bin/time -o "$WORK/base_time" -f "%e %M" "$BENCH" "$MODEL" --baseline --out "$WORK/base" >"$WORK/base.json" 2>/dev/null
  /usr/bin/time -o "$WORK/split_time" -f "%e %M" "$BENCH" "$MODEL" "$@" --out "$WORK/split" >"$WORK/split.json" 2>/dev/null
  read -r base_s _ <"$WORK/base_time"
  read -r split_s split_kb <"$WORK/split_time"
  ratio=$(awk -v s="$split_s" -v b="$base_s" 'BEGIN { printf "%.2f", s / b }')
  ratios+=("$ratio")
  echo "round $round: baseline ${base_s} s, split ${split_s} s (peak $((split_kb / 1024)) MB), ratio ${ratio}"
  tail -n 1 "$WORK/split.json"
  rm -rf "$WORK/base" "$WORK/split"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ r[NR] = $1 } END { printf "median %.2f, worst %.2f over %d rounds\n", (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2), r[NR], NR }'
