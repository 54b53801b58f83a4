#!/usr/bin/env bash
# Lap joints on dense sections: a comb of N strips cut once across them, one JSON line per N
# with the run time and peak memory of split_bench (a run over the memory limit is reported).
#   bench/lap_comb.sh build/bench [N...]      (default N: 10 25 50 100)
set -uo pipefail
BENCH_DIR=${1:?folder holding split_bench and make_bench_mesh}
shift
COUNTS=("$@")
[ ${#COUNTS[@]} -eq 0 ] && COUNTS=(10 25 50 100)
LIMIT_KB=${LIMIT_KB:-6000000}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
for n in "${COUNTS[@]}"; do
  "$BENCH_DIR/make_bench_mesh" --comb "$n" --out "$WORK/comb.stl" > /dev/null || exit 1
  # One cut across the strips at y = 30: two boxes, each face crossing all n strips.
  width=$((6 * n + 2))
  line=$( (ulimit -v "$LIMIT_KB"; "$BENCH_DIR/split_bench" "$WORK/comb.stl" --box "$width" 30.5 21 --mode lap_joint \
            --threads 2 --out "$WORK/out_$n") 2>/dev/null | grep '^{' )
  if [ -z "$line" ]; then
    echo "{\"strips\":$n,\"failed\":\"no result within ${LIMIT_KB} KB\"}"
  else
    echo "{\"strips\":$n,${line#\{}"
  fi
  rm -rf "$WORK/out_$n"
done
