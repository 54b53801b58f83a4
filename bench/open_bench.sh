#!/usr/bin/env bash
# Generated 1M- and 5M-triangle models opened in the main window, one process each:
#   bench/open_bench.sh [BUILD_DIR]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
MODELS=${BENCH_MODELS_DIR:-/tmp/morcela_bench_models}
cmake --build "$BUILD" --target make_bench_mesh open_bench > /dev/null
mkdir -p "$MODELS"
for n in 1000000 5000000; do
  model="$MODELS/knot_$n.stl"
  [ -f "$model" ] || "$BUILD/bench/make_bench_mesh" --triangles "$n" --out "$model" > /dev/null
  cat "$model" > /dev/null  # in the page cache, as a file just saved or opened before
  xvfb-run -a -s "-screen 0 1920x1080x24" "$BUILD/bench/open_bench" "$model"
done
