#!/usr/bin/env bash
# Configures and builds the host and Windows sides (run scripts/setup.sh first).
# A build folder configured before keeps its generator; a new one gets Makefiles.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUILLARK_BUILD_DIR:-$repo/build}

generator=()
[ -f "$build_dir/CMakeCache.txt" ] || generator=(-G "Unix Makefiles")
echo "build: configuring $build_dir"
cmake -S "$repo" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  ${QUILLARK_SETUP_DIR:+-DQUILLARK_SETUP_DIR="$QUILLARK_SETUP_DIR"} >/dev/null
echo "build: building the packer, then the launcher, the demo and the tests (the Windows side)"
cmake --build "$build_dir" -j "$(nproc)"
