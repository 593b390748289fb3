#!/usr/bin/env bash
# Sets up the machine if needed, builds everything and runs every test
# (extra arguments go to ctest). The tests set up and take down their own
# session (wineserver, Wine's services, a private Xvfb without a display).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUILLARK_BUILD_DIR:-$repo/build}

"$repo/scripts/setup.sh"
"$repo/scripts/build.sh"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "$@"
