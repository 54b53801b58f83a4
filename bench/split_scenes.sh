#!/usr/bin/env bash
# Splits COUNT generated CAD-like scenes from seed FIRST with split_scenes, in JOBS parallel
# chunks, and prints the failing runs (by seed), the joint volume differences and the totals
# by family, mode and kind of fault. Exit 1 when a run failed, 2 when a chunk could not run.
#   [MODES=none,male_female] [THREADS=4] [BUILD=build] bench/split_scenes.sh [FIRST] [COUNT] [JOBS]
set -euo pipefail
FIRST=${1:-1}
COUNT=${2:-100}
JOBS=${3:-2}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
RUNNER=$BUILD/bench/split_scenes
MODES=${MODES:-none,male_female,female_female,lap_joint}
THREADS=${THREADS:-4}
[ -x "$RUNNER" ] || { echo "split_scenes.sh: no $RUNNER (build the split_scenes target)" >&2; exit 2; }
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

CHUNK=$(( (COUNT + JOBS - 1) / JOBS ))
PIDS=()
for ((j = 0; j < JOBS; ++j)); do
  START=$((FIRST + j * CHUNK))
  N=$CHUNK
  (( START + N > FIRST + COUNT )) && N=$((FIRST + COUNT - START))
  (( N <= 0 )) && break
  "$RUNNER" --seeds "$START" "$N" --modes "$MODES" --threads "$THREADS" >"$OUT/chunk_$j.txt" 2>"$OUT/chunk_$j.err" &
  PIDS+=($!)
done
BROKEN=0
for j in "${!PIDS[@]}"; do
  RC=0
  wait "${PIDS[$j]}" || RC=$?
  if (( RC > 1 )); then
    echo "split_scenes.sh: chunk $j ended with code $RC:" >&2
    tail -n 5 "$OUT/chunk_$j.err" >&2
    BROKEN=1
  fi
done

cat "$OUT"/chunk_*.txt >"$OUT/all.txt"
grep '^FAIL ' "$OUT/all.txt" | sort -t= -k2,2n || true
A="$OUT/all.txt"
awk '/^scenes=/ { for (i = 1; i <= NF; i++) { split($i, kv, "="); t[kv[1]] += kv[2] } }
     END { printf "\nscenes=%d runs=%d failed=%d\n", t["scenes"], t["runs"], t["failed"] }' "$A"
echo
echo "failed/runs by family and mode:"
awk '/^family=/ { split($1, f, "="); split($2, m, "="); split($3, r, "="); split($4, x, "=")
                  runs[f[2] " " m[2]] += r[2]; failed[f[2] " " m[2]] += x[2] }
     END { for (k in runs) { split(k, p, " "); printf "  %-14s %-14s %d/%d\n", p[1], p[2], failed[k], runs[k] } }' "$A" | sort
echo
echo "runs with each kind of fault:"
awk '/^kind=/ { split($1, k, "="); split($2, m, "="); split($3, r, "="); n[k[2] " " m[2]] += r[2] }
     END { for (key in n) { split(key, p, " "); printf "  %-14s %-14s %d\n", p[1], p[2], n[key] } }' "$A" | sort
awk '/^JOINT / {
       mode = $3; sub("mode=", "", mode)
       if (match($0, /, [-+0-9.e]+ %\)$/)) {
         p = substr($0, RSTART + 2, RLENGTH - 5) + 0
         if (!(mode in n) || p < lo[mode]) lo[mode] = p
         if (!(mode in n) || p > hi[mode]) hi[mode] = p
         n[mode]++
         if (p > 1 || p < -1) big[mode]++
       }
     }
     END { for (m in n) printf "joint volume against the model, %s: %+.3g %% .. %+.3g %% over %d runs, %d beyond 1 %%\n",
                                m, lo[m], hi[m], n[m], big[m] + 0 }' "$A" | sort

(( BROKEN )) && exit 2
grep -q '^FAIL ' "$A" && exit 1
exit 0
