# Sourced by the commands that run Windows programs: a wineserver for the
# project's prefix and, when there is no display, a private Xvfb. Both are
# stopped on exit, by prefix and by process id.
build_dir=${QUILLARK_BUILD_DIR:-$repo/build}
export WINEPREFIX=${QUILLARK_SETUP_DIR:-$repo/.setup}/wineprefix
xvfb_pid=

end_session() {
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
}

start_session() {
  trap end_session EXIT
  if [ -z "${DISPLAY:-}" ]; then
    local fd_file
    fd_file=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fd_file" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$fd_file" ] && break; sleep 0.05; done
    [ -s "$fd_file" ] || { echo "Xvfb did not start" >&2; exit 1; }
    export DISPLAY=:$(head -n 1 "$fd_file")
    rm -f "$fd_file"
  fi
  # One wineserver for the whole session, so each Windows program starts in
  # milliseconds; an already running one for this prefix serves as well.
  /usr/lib/wine/wineserver -p 2>/dev/null || true
  # Wine's own services (and its desktop) start with the first programs and
  # outlive them; started here, they hold none of the pipes that CTest reads.
  "$build_dir/windows/wine-run" cmd /c exit >/dev/null 2>&1 </dev/null || true
}
