#!/usr/bin/env bash
# The memory a 3MF import takes against its estimate: generated packages of nested components
# placing one 200-triangle prism (1, 2, 4 and 8 million triangles; painted: 1 and 2 million),
# converted alone (import3mf_bench --import) and opened in the main window (open_bench), one
# process each, every process under an address-space limit of 12 GB:
#   bench/import3mf_memory.sh [BUILD_DIR]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
WORK=${BENCH_WORK_DIR:-/tmp/morcela_import3mf_memory}
cmake --build "$BUILD" --target import3mf_bench open_bench > /dev/null
mkdir -p "$WORK"
ulimit -v 12000000
run() {  # name, painted flag, fans...
  local name=$1 flag=$2
  shift 2
  "$BUILD/bench/import3mf_bench" "$flag" "$WORK/$name.3mf" 51 "$@" > /dev/null
  echo "$name conversion: $("$BUILD/bench/import3mf_bench" --import "$WORK/$name.3mf" || true)"
  echo "$name window: $(xvfb-run -a -s "-screen 0 1920x1080x24" "$BUILD/bench/open_bench" "$WORK/$name.3mf" \
    --workdir "$WORK/window" 2> /dev/null | grep '^{')"
}
for n in 1 2 4 8; do run "fan_${n}M" --fan-out 100 50 "$n"; done
for n in 1 2; do run "painted_${n}M" --fan-out-painted 100 50 "$n"; done
rm -rf "$WORK"
