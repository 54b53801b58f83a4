# Shared by scripts/run and scripts/test: set-up, configure and build.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${MORCELA_BUILD_DIR:-$ROOT/build}
JOBS=${MORCELA_JOBS:-$(nproc)}

"$ROOT/scripts/setup"

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/morcela-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Checkouts in other folders (worktrees) hit the same cache entries.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD_DIR" -j "$JOBS"
