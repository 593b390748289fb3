# Sourced by the commands that run Windows programs (the main job, the
# benchmark): the same session the tests use, started by the one session
# script with a state folder of this command's own, and stopped on exit.
build_dir=${QUILLARK_BUILD_DIR:-$repo/build}
export WINEPREFIX=${QUILLARK_SETUP_DIR:-$repo/.setup}/wineprefix
session_state="$build_dir/session-run-$$"

end_session() {
  "$repo/scripts/wine_session.sh" stop "$session_state" "$build_dir/windows/wine-run" >/dev/null 2>&1 || true
  rm -rf "$session_state"
}

start_session() {
  trap end_session EXIT
  "$repo/scripts/wine_session.sh" start "$session_state" "$build_dir/windows/wine-run" always >/dev/null
  if [ -s "$session_state/session.env" ]; then
    . "$session_state/session.env"
    export DISPLAY
  fi
}
