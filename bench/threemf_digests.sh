#!/usr/bin/env bash
# Writes every 3MF package kind for each mesh of a folder (threemf_samples) and prints one SHA-256
# line per package member, so two builds can be compared byte for byte (the ZIP files themselves
# carry the time of writing):
#   bench/threemf_digests.sh build/bench/threemf_samples ../shared/data/meshes > digests.txt
set -euo pipefail
TOOL=${1:?threemf_samples path}
MESHES=${2:?folder of STL or PLY meshes}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
models=()
for model in "$MESHES"/*.stl "$MESHES"/*.ply; do
  [ -f "$model" ] && models+=("$model")
done
"$TOOL" "$WORK" "${models[@]}"
python3 - "$WORK" <<'PY'
import hashlib, pathlib, sys, zipfile
for package in sorted(pathlib.Path(sys.argv[1]).glob("*.3mf")):
    with zipfile.ZipFile(package) as z:
        for member in sorted(z.namelist()):
            print(hashlib.sha256(z.read(member)).hexdigest() + "  " + package.name + "/" + member)
PY
