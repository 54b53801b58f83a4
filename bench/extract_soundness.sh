#!/usr/bin/env bash
# How many outputs of Extract are sound, for two builds of extract_bench side by side (an older one
# and this one), over every model of a folder and several selections and types of cut each. Both
# builds' outputs are kept and judged by the second build's --judge, so they meet one measure:
# closed and manifold but for the model's own open or shared edges, no triangle without area, no
# crossing pair outside the model's own faces, holding material; and, on a closed model, the
# volumes adding up. One line per run:
#   model  selection  mode  | older: sound/outputs [volumes] | this: sound/outputs [volumes]
# "refused" is an extraction that said why it wrote nothing; "crash" one killed by a signal.
#   bench/extract_soundness.sh OLD_BENCH NEW_BENCH [MESH_DIR]
set -uo pipefail
OLD=${1:?older extract_bench}
NEW=${2:?this extract_bench}
MESHES=${3:-../shared/data/meshes}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# A grown patch of about a sixth of the model (at least 500 faces), and the two tips a 25 mm
# sphere brush takes at the model's highest and lowest points in y.
selections() {
  local faces=$1
  local grown=$((faces / 6))
  [ "$grown" -lt 500 ] && grown=500
  echo "--patch-faces $grown"
  echo "--tip +y,25"
  echo "--tip -y,25"
}
MODES=("--fill interlocking" "--fill patch" "--fill patch --tenon" "--fill offset")

faces_of() { "$NEW" "$1" --patch-faces 1 --fill patch --no-check 2>/dev/null | grep -o '"faces":[0-9]*' | head -1 | cut -d: -f2; }

# One build's run: its verdict as "sound/judged" with the account, or refused / crash.
judge_run() {
  local bench=$1 model=$2 out=$3
  shift 3
  rm -rf "$out"
  mkdir -p "$out"
  timeout 900 "$bench" "$model" "$@" --keep "$out" >"$out.json" 2>"$out.err"
  local rc=$?
  if [ $rc -ge 124 ]; then
    echo "crash(rc=$rc)"
    return
  fi
  if [ ! -f "$out/body_out.stl" ]; then
    echo "refused"
    return
  fi
  local j
  j=$("$NEW" "$model" --judge "$out" 2>/dev/null)
  local sound judged adds
  sound=$(echo "$j" | grep -o '"sound":[0-9]*' | head -1 | cut -d: -f2)
  judged=$(echo "$j" | grep -o '"outputs_judged":[0-9]*' | cut -d: -f2)
  adds=$(echo "$j" | grep -o '"volumes_add_up":[a-z]*' | cut -d: -f2)
  case "$adds" in
    true) adds=" volumes add up" ;;
    false) adds=" volumes DO NOT add up" ;;
    *) adds="" ;;
  esac
  echo "$sound/$judged$adds"
}

printf '%-32s %-18s %-22s | %-32s | %s\n' model selection mode older this
for model in "$MESHES"/*.stl; do
  name=$(basename "$model")
  faces=$(faces_of "$model")
  while read -r sel; do
    for mode in "${MODES[@]}"; do
      # shellcheck disable=SC2086
      old=$(judge_run "$OLD" "$model" "$WORK/old" $sel $mode)
      # shellcheck disable=SC2086
      new=$(judge_run "$NEW" "$model" "$WORK/new" $sel $mode)
      printf '%-32s %-18s %-22s | %-32s | %s\n' "$name" "$sel" "${mode#--fill }" "$old" "$new"
    done
  done < <(selections "${faces:-3000}")
done
