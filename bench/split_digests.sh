#!/usr/bin/env bash
# Splits every mesh (STL or PLY) of a folder in every joint mode (and once with engraved names),
# with the default settings, and prints one SHA-256 line per file of the results (pieces, tenon
# copy, manifests), so two builds can be compared byte for byte:
#   [THREADS=4] bench/split_digests.sh build/bench/split_bench ../shared/data/meshes > digests.txt
set -euo pipefail
BENCH=${1:?split_bench path}
MESHES=${2:?folder of STL meshes}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
# The settings at their defaults, whatever the user's own say.
export MORCELA_USER_CONFIG_DIR="$WORK/config"
THREADS=${THREADS:-4}
for model in "$MESHES"/*.stl "$MESHES"/*.ply; do
  [ -f "$model" ] || continue
  name=$(basename "$model")
  for mode in none male_female female_female lap_joint engrave; do
    out="$WORK/$name/$mode"
    args=(--mode "$mode")
    [ "$mode" = engrave ] && args=(--mode male_female --engrave 8)
    "$BENCH" "$model" --box 70 70 70 "${args[@]}" --threads "$THREADS" --out "$out" >/dev/null 2>&1 \
      || echo "FAILED $name $mode"
    (cd "$out" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum | sed "s|  \./|  $name/$mode/|")
  done
done
