#!/usr/bin/env bash
# Sets up the machine if needed, builds everything and runs every test.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUILLARK_BUILD_DIR:-$repo/build}

"$repo/scripts/setup.sh"
"$repo/scripts/build.sh"

# One wineserver for the whole run, so each Windows program starts in milliseconds.
export WINEPREFIX=$build_dir/wineprefix
/usr/lib/wine/wineserver -p 2>/dev/null || true  # already running for this prefix: use it
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
# Wine's own services start with the first program and outlive it; started
# here, they hold none of the pipes through which CTest reads a test's output.
"$build_dir/windows/wine-run" cmd /c exit >/dev/null 2>&1 </dev/null

ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "$@"
