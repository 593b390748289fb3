#!/usr/bin/env bash
# The main job: sets up the machine if needed, builds quillark.exe (the demo
# editor inside) and runs it under Wine with a sample document, in throwaway
# temporary and current directories. It photographs the splash and the
# editor, prints the exit status and checks that the per-run folder is gone.
# Without a display it starts a private Xvfb. Arguments replace the document.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUILLARK_BUILD_DIR:-$repo/build}

"$repo/scripts/setup.sh"
mkdir -p "$build_dir"
"$repo/scripts/build.sh" >"$build_dir/build.log" 2>&1 || { cat "$build_dir/build.log"; exit 1; }

. "$repo/scripts/session.sh"
start_session
run_dir=$(mktemp -d)
trap 'end_session; rm -rf "$run_dir"' EXIT
artifacts=$build_dir/artifacts
mkdir -p "$run_dir/temp" "$run_dir/cwd" "$artifacts"

to_windows() { echo "Z:$1" | tr / '\\'; }
document=${1:-$repo/demo/sample/The Lighthouse Keeper.txt}
cp "$document" "$run_dir/cwd/"
launcher=$build_dir/windows/quillark.exe
echo "running $launcher \"$(basename "$document")\""

# In a Wine desktop of its own, which draws window frames as Windows does.
# The demo takes a moment to start (so the splash is seen) and closes itself.
temp=$(to_windows "$run_dir/temp")
(cd "$run_dir/cwd" &&
  "$build_dir/windows/wine-run" explorer /desktop=Quillark,1920x1080 "$(to_windows "$build_dir/windows/run_and_wait.exe")" \
    --set "TMP=$temp" --set "TEMP=$temp" --set QUILLARK_DEMO_STARTUP_MS=2500 --set QUILLARK_DEMO_CLOSE_AFTER_MS=3000 \
    "$(to_windows "$launcher")" "$(basename "$document")" >"$run_dir/status.txt") &
run=$!

shoot() { xwd -root -silent | convert xwd:- "$artifacts/$1"; }
sleep 1.5
shoot main-job-splash.png
sleep 2.5
shoot main-job-editor.png
wait "$run" || true

echo "child's $(cat "$run_dir/status.txt")"
left=$(find "$run_dir/temp" -mindepth 1 -maxdepth 1 -name 'onefile_*' | wc -l)
if [ "$left" -eq 0 ]; then
  echo "the per-run folder is gone, and nothing else is left in the temporary directory"
else
  echo "left in the temporary directory:"; ls -la "$run_dir/temp"
fi
echo "screenshots: $artifacts/main-job-splash.png, $artifacts/main-job-editor.png"
