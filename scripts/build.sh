#!/usr/bin/env bash
# Configures and builds the host and Windows sides (run scripts/setup.sh first).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUILLARK_BUILD_DIR:-$repo/build}

cmake -S "$repo" -B "$build_dir" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
