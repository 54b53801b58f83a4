#!/usr/bin/env bash
# Times whole split_bench processes against the baseline (the model's bytes read and its
# triangles written back once), alternating the two so both see the same machine. The ratio is
# taken against the baseline's own read and write (its JSON total_s), not its process, whose
# start-up is the split's too. Both start with the malloc settings in their environment, as the
# program starts its split processes (so neither restarts itself to take them). A first round,
# not counted, warms the file cache and the disk. Prints each round, then the median and the
# worst:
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
ratios=()
for ((round = 1; round <= ROUNDS; round++)); do
  /usr/bin/time -o "$WORK/base_time" -f "%e %M" "$BENCH" "$MODEL" --baseline --out "$WORK/base" >"$WORK/base.json" 2>/dev/null
  /usr/bin/time -o "$WORK/split_time" -f "%e %M" "$BENCH" "$MODEL" "$@" --out "$WORK/split" >"$WORK/split.json" 2>/dev/null
  read -r base_process_s _ <"$WORK/base_time"
  read -r split_s split_kb <"$WORK/split_time"
  base_s=$(tail -n 1 "$WORK/base.json" | grep -o '"total_s":[0-9.e+-]*' | cut -d: -f2)
  ratio=$(awk -v s="$split_s" -v b="$base_s" 'BEGIN { printf "%.2f", s / b }')
  ratios+=("$ratio")
  echo "round $round: baseline read+write ${base_s} s (its process ${base_process_s} s), split process ${split_s} s (peak $((split_kb / 1024)) MB), ratio ${ratio}"
  tail -n 1 "$WORK/split.json"
  rm -rf "$WORK/base" "$WORK/split"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ r[NR] = $1 } END { printf "median %.2f, worst %.2f over %d rounds\n", (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2), r[NR], NR }'
