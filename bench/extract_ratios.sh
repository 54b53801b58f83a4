#!/usr/bin/env bash
# Extract against the file-copy floor: each extract_bench run reads and writes the model once, then
# extracts from it, so the floor and the extraction alternate and see the same machine. The ratio
# is the extraction (caps, pieces, body, judge and writes, as extract_bench times it) over that
# run's own read and write. A first run, not counted, warms the file cache. A model given as
# knot:N is written once to a scratch STL, so every run reads the same real file. Prints each
# round's stages, then the median and the worst ratio:
#   [ROUNDS=5] bench/extract_ratios.sh build/bench/extract_bench MODEL|knot:N [extract_bench options]
set -euo pipefail
BENCH=${1:?extract_bench path}
MODEL=${2:?model}
shift 2
ROUNDS=${ROUNDS:-5}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
if [[ $MODEL == knot:* ]]; then
  "$(dirname "$BENCH")/make_bench_mesh" --triangles "${MODEL#knot:}" --out "$WORK/knot.stl" >/dev/null
  MODEL=$WORK/knot.stl
fi
field() { grep -o "\"$2\":[0-9.e+-]*" "$1" | head -1 | cut -d: -f2; }
summary() {
  sort -n | awk -v what="$1" '{ r[NR] = $1 } END {
    printf "%s: median %.2f, worst %.2f over %d rounds\n", what,
      (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2), r[NR], NR }'
}
"$BENCH" "$MODEL" "$@" >/dev/null 2>&1 || true
ratios=()
for ((round = 1; round <= ROUNDS; round++)); do
  /usr/bin/time -o "$WORK/time" -f "%e %M" "$BENCH" "$MODEL" "$@" >"$WORK/run.json" 2>/dev/null || true
  # The last line: a failing run has a line of its own before it.
  read -r process_s peak_kb < <(tail -n 1 "$WORK/time")
  read_s=$(field "$WORK/run.json" read_s)
  write_s=$(field "$WORK/run.json" write_s)
  extract_s=$(field "$WORK/run.json" extract_s)
  sound=$(grep -o '"sound":[a-z]*' "$WORK/run.json" | head -1 | cut -d: -f2)
  ratio=$(awk -v e="$extract_s" -v r="$read_s" -v w="$write_s" 'BEGIN { printf "%.2f", e / (r + w) }')
  ratios+=("$ratio")
  echo "round $round: floor read ${read_s} s + write ${write_s} s; extract ${extract_s} s, ratio ${ratio}; sound ${sound}; process ${process_s} s (peak $((peak_kb / 1024)) MB)"
  python3 -c 'import json, sys
d = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
print("  stages: " + ", ".join("%s %.3f" % (k, v) for k, v in sorted(d["stages_s"].items(), key=lambda kv: -kv[1])))' "$WORK/run.json" || true
done
printf '%s\n' "${ratios[@]}" | summary "extract / (read + write)"
