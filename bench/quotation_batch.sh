#!/usr/bin/env bash
# The batch run over Job folders of N ready Workzones (a 20 mm block each, one piece, slicing off,
# PDF reports on), one morcela --batch process per folder and program; one JSON line per run with
# its wall time, its peak memory and its time per Workzone, so that programs can be compared in
# one run:
#   bench/quotation_batch.sh [N...] -- PROGRAM...     (default N: 200 400 800)
set -uo pipefail
COUNTS=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do COUNTS+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
PROGRAMS=("$@")
[ ${#COUNTS[@]} -eq 0 ] && COUNTS=(200 400 800)
[ ${#PROGRAMS[@]} -eq 0 ] && { echo "usage: $0 [N...] -- PROGRAM..." >&2; exit 2; }
LIMIT_S=${LIMIT_S:-2400}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export MORCELA_USER_CONFIG_DIR="$WORK/config" XDG_CONFIG_HOME="$WORK/config"
mkdir -p "$WORK/config"

# One binary STL block, copied into every Workzone.
python3 - "$WORK/block.stl" <<'PY'
import struct, sys
v = [(0, 0, 0), (20, 0, 0), (20, 20, 0), (0, 20, 0), (0, 0, 20), (20, 0, 20), (20, 20, 20), (0, 20, 20)]
f = [(0, 2, 1), (0, 3, 2), (4, 5, 6), (4, 6, 7), (0, 1, 5), (0, 5, 4), (1, 2, 6), (1, 6, 5), (2, 3, 7), (2, 7, 6),
     (3, 0, 4), (3, 4, 7)]
with open(sys.argv[1], "wb") as out:
    out.write(b"\0" * 80 + struct.pack("<I", len(f)))
    for t in f:
        out.write(struct.pack("<3f", 0, 0, 0) + b"".join(struct.pack("<3f", *v[i]) for i in t) + b"\0\0")
PY

for n in "${COUNTS[@]}"; do
  for program in "${PROGRAMS[@]}"; do
    job="$WORK/job_$n"
    rm -rf "$job"
    for ((i = 0; i < n; ++i)); do
      wz=$(printf '%s/wz%05d' "$job" "$i")
      mkdir -p "$wz"
      cp "$WORK/block.stl" "$wz/block.stl"
      printf '{"stl_path": "block.stl", "x_size": 100, "y_size": 100, "z_size": 100, "tenon_mode": "none"}' > "$wz/block.mcl"
      : > "$wz/ready.txt"
    done
    start=$(date +%s.%N)
    timeout "$LIMIT_S" xvfb-run -a -s "-screen 0 1920x1080x24" /usr/bin/time -f '%M' -o "$WORK/rss" \
      "$program" --batch "$job" > "$WORK/out" 2> "$WORK/err"
    code=$?
    end=$(date +%s.%N)
    listed=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["workzones"]))' \
               "$job/quotation_batch.json" 2>/dev/null || echo 0)
    rss=$(tail -1 "$WORK/rss" 2>/dev/null)
    python3 -c 'import json,sys
n, s, e, code, listed, rss, program = sys.argv[1:]
t = float(e) - float(s)
print(json.dumps({"program": program, "workzones": int(n), "exit_code": int(code), "listed": int(listed),
                  "seconds": round(t, 1), "seconds_per_workzone": round(t / int(n), 3),
                  "peak_rss_mb": round(int(rss or 0) / 1024)}))' "$n" "$start" "$end" "$code" "$listed" "${rss:-0}" "$program"
  done
done
