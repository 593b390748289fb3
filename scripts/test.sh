#!/usr/bin/env bash
# Sets up the machine if needed, builds everything and runs every test
# (extra arguments go to ctest).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

"$repo/scripts/setup.sh"
"$repo/scripts/build.sh"

. "$repo/scripts/session.sh"
start_session
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "$@"
