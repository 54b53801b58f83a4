#!/usr/bin/env bash
# Times the selection engine's ingestion and its whole automatic tolerance scan against the
# floor (the model read and written once as STL), alternating the processes so that all see the
# same machine; with a second bench binary (an older build), that one's runs alternate too.
#   [ROUNDS=5] bench/smart_select_ratios.sh build/bench/smart_select_bench MODEL.stl [OLD_BENCH]
# Per build, in medians over the rounds:
#   - ingestion, whole process: a process that reads the file, makes the view's mesh and builds
#     the engine (start-up and exit included), over the floor's read and write (its JSON total_s);
#   - ingestion as timed inside (its ingest_s) over the same floor;
#   - the whole scan (all twenty steps, the crease data built first), seconds as timed inside;
#   - the CPU seconds of every thread during the ingestion and during the scan (what the work
#     costs whatever else the machine runs).
# Then each build's digests of the engine and of the scan's regions, from untimed runs: equal
# digests across builds mean equal engines and regions.
set -euo pipefail
BENCH=${1:?smart_select_bench path}
MODEL=${2:?model}
OLD=${3:-}
ROUNDS=${ROUNDS:-5}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
builds=(new)
[ -n "$OLD" ] && builds+=(old)
binary() { [ "$1" = new ] && echo "$BENCH" || echo "$OLD"; }
field() { tail -n 1 "$1" | grep -o "\"$2\":\"\?[0-9a-f.e+-]*" | cut -d: -f2 | tr -d '"'; }
median() { sort -n | awk '{ r[NR] = $1 } END { printf "%.3f", (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2) }'; }
cat "$MODEL" >/dev/null  # in the page cache
"$BENCH" "$MODEL" --baseline >/dev/null 2>&1  # warms the disk, not counted
declare -A whole inner scan ingest_cpu scan_cpu
for ((round = 1; round <= ROUNDS; round++)); do
  "$BENCH" "$MODEL" --baseline >"$WORK/base.json" 2>/dev/null
  floor=$(field "$WORK/base.json" total_s)
  line="round $round (load $(cut -d' ' -f1 /proc/loadavg)): floor ${floor} s"
  for b in "${builds[@]}"; do
    /usr/bin/time -o "$WORK/time" -f "%e %M" "$(binary "$b")" "$MODEL" --ingest-only 1 >"$WORK/ingest.json" 2>/dev/null
    read -r process_s kb <"$WORK/time"
    "$(binary "$b")" "$MODEL" --scan-only 1 >"$WORK/scan.json" 2>/dev/null
    ingest_s=$(field "$WORK/ingest.json" ingest_s)
    scan_s=$(field "$WORK/scan.json" scan_s)
    whole[$b]+="$(awk -v p="$process_s" -v f="$floor" 'BEGIN { printf "%.3f", p / f }') "
    inner[$b]+="$(awk -v i="$ingest_s" -v f="$floor" 'BEGIN { printf "%.3f", i / f }') "
    scan[$b]+="$scan_s "
    ingest_cpu[$b]+="$(field "$WORK/ingest.json" ingest_cpu_s) "
    scan_cpu[$b]+="$(field "$WORK/scan.json" scan_cpu_s) "
    line+="; $b: process ${process_s} s (peak $((kb / 1024)) MB), ingest ${ingest_s} s, scan ${scan_s} s"
  done
  echo "$line"
done
med() { tr ' ' '\n' <<<"$1" | grep . | median; }
for b in "${builds[@]}"; do
  printf '%s: ingestion whole process %s x floor, as timed inside %s x floor (CPU %s s); whole scan %s s (CPU %s s); medians of %d\n' \
    "$b" "$(med "${whole[$b]}")" "$(med "${inner[$b]}")" "$(med "${ingest_cpu[$b]}")" "$(med "${scan[$b]}")" \
    "$(med "${scan_cpu[$b]}")" "$ROUNDS"
done
for b in "${builds[@]}"; do
  "$(binary "$b")" "$MODEL" --ingest-only 1 --digest >"$WORK/ingest.json" 2>/dev/null
  "$(binary "$b")" "$MODEL" --scan-only 1 --digest >"$WORK/scan.json" 2>/dev/null
  echo "$b: engine digest $(field "$WORK/ingest.json" engine_digest), scan digest $(field "$WORK/scan.json" scan_digest), step faces $(grep -o '"scan_step_faces":\[[0-9,]*\]' "$WORK/scan.json" | cut -d: -f2)"
done
