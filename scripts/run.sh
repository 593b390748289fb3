#!/usr/bin/env bash
# The main job: sets up the machine if needed, builds quillark.exe and runs it
# once under Wine, in a throwaway current directory, showing what it prints.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUILLARK_BUILD_DIR:-$repo/build}

"$repo/scripts/setup.sh"
"$repo/scripts/build.sh" >/dev/null

export WINEPREFIX=$build_dir/wineprefix
/usr/lib/wine/wineserver -p 2>/dev/null || true  # already running for this prefix: use it
run_dir=$(mktemp -d)
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$run_dir"' EXIT
"$build_dir/windows/wine-run" cmd /c exit >/dev/null 2>&1 </dev/null

echo "running $build_dir/windows/quillark.exe $*"
status=0
(cd "$run_dir" && "$build_dir/windows/wine-run" "$build_dir/windows/quillark.exe" "$@") || status=$?
echo "quillark.exe ended with status $status (Wine passes on the low 8 bits)"
