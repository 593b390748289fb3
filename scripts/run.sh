#!/usr/bin/env bash
# The main job: sets up the machine if needed, builds quillark.exe and runs it
# once under Wine, in a throwaway current directory, showing what it prints.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUILLARK_BUILD_DIR:-$repo/build}

"$repo/scripts/setup.sh"
"$repo/scripts/build.sh" >/dev/null

. "$repo/scripts/session.sh"
start_session
run_dir=$(mktemp -d)
trap 'end_session; rm -rf "$run_dir"' EXIT

echo "running $build_dir/windows/quillark.exe $*"
status=0
(cd "$run_dir" && "$build_dir/windows/wine-run" "$build_dir/windows/quillark.exe" "$@") || status=$?
echo "quillark.exe ended with status $status (Wine passes on the low 8 bits)"
