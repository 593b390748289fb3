#!/usr/bin/env bash
# The main job: sets up the machine if needed, builds quillark.exe (the demo
# editor inside) and runs it under Wine with a sample document, in throwaway
# temporary and current directories. It photographs the splash and the
# editor, prints the exit status and checks that the per-run folder is gone;
# it exits non-zero when the launcher failed, returned another status than 0
# or left anything behind. Without a display it starts a private Xvfb.
# Arguments replace the document.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUILLARK_BUILD_DIR:-$repo/build}

"$repo/scripts/setup.sh"
mkdir -p "$build_dir"
echo "building (the whole log goes to $build_dir/build.log)"
"$repo/scripts/build.sh" 2>&1 | tee "$build_dir/build.log" | grep --line-buffered -E '^build:|Built target (quillark|payload-packer|demo_app)$|error' || true
[ "${PIPESTATUS[0]}" -eq 0 ] || { tail -n 40 "$build_dir/build.log"; exit 1; }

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
# Waits up to 30 s until the Wine desktop's window tree shows (or, with !, no
# longer shows) a line that matches the pattern.
wait_for_window() {
  local negate=$1 pattern=$2
  for _ in $(seq 300); do
    if xwininfo -root -tree 2>/dev/null | grep -q -- "$pattern"; then
      [ "$negate" = shown ] && return 0
    else
      [ "$negate" = gone ] && return 0
    fi
    sleep 0.1
  done
  echo "waited in vain for the window ($negate: $pattern)" >&2
}
# The splash is the one 1280 x 720 window; the editor's title names the document.
wait_for_window shown ' 1280x720+'
shoot main-job-splash.png
wait_for_window shown '"Quillark — '
wait_for_window gone ' 1280x720+'
shoot main-job-editor.png
wait "$run" || true

status=$(tr -d '\r' <"$run_dir/status.txt")
echo "child's $status"
echo "screenshots: $artifacts/main-job-splash.png, $artifacts/main-job-editor.png"
failed=0
case $status in
  "exit status 0 "*) ;;
  *) echo "the launcher did not end with status 0" >&2; failed=1 ;;
esac
if [ -z "$(ls -A "$run_dir/temp")" ]; then
  echo "the per-run folder is gone, and nothing else is left in the temporary directory"
else
  echo "left in the temporary directory:" >&2; ls -la "$run_dir/temp" >&2; failed=1
fi
exit "$failed"
