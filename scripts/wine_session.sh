#!/usr/bin/env bash
# wine_session.sh start|stop STATE_DIR WINE_RUN [always]: a session for running this
# build's Windows programs, the one way both the tests (as a CTest fixture)
# and the run scripts start one.
#   start  starts a private Xvfb when there is no DISPLAY (recorded in
#          STATE_DIR/session.env, which wine-run and the run scripts read), a
#          persistent wineserver and Wine's own services, all detached from
#          the caller's pipes, and registers the session with the prefix
#   stop   ends its Xvfb (by the recorded process id) and its registration;
#          the prefix's wineserver goes only when no other session uses it
# Every build folder shares the prefix, and so its wineserver: a session is
# registered under the prefix with the process id of its caller (CTest, or
# the run script), and a wineserver is ended only when no registered caller
# is still alive. One that stays ends itself a minute after its last
# program, so even a run that is killed leaves none behind for long; its Xvfb
# is ended by the next start of the same STATE_DIR. With "always" the
# wineserver stays until the session stops: a long job (the benchmark) may
# leave Wine idle for minutes, and a fresh server would start Wine's desktop
# from inside the next program, holding that program's pipes.
set -euo pipefail
action=$1 state=$2 wine_run=$3 persistence=${4:-60}
mkdir -p "$state"
state=$(cd "$state" && pwd)
env_file=$state/session.env pid_file=$state/xvfb.pid keeper_pid_file=$state/keeper.pid
keeper=$(dirname "$wine_run")/session_keeper.exe
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX=$(sed -n "s/^WINEPREFIX='\(.*\)'$/\1/p" "$wine_run")
sessions=$WINEPREFIX/.sessions
own_session=$sessions/$(printf '%s' "$state" | sha256sum | cut -c1-16)

stop_keeper() {
  [ -f "$keeper_pid_file" ] || return 0
  local pid
  pid=$(cat "$keeper_pid_file")
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -f "$keeper_pid_file"
}

stop_xvfb() {
  [ -f "$pid_file" ] || return 0
  local pid
  pid=$(cat "$pid_file")
  if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = Xvfb ]; then
    kill "$pid" 2>/dev/null || true
  fi
  rm -f "$pid_file"
}

# Drops the registrations of callers that are gone; true when another session lives.
other_session_lives() {
  local entry pid alive=1
  mkdir -p "$sessions"
  for entry in "$sessions"/*; do
    [ -f "$entry" ] || continue
    [ "$entry" = "$own_session" ] && continue
    pid=$(cat "$entry" 2>/dev/null || true)
    if [ -n "$pid" ] && [ -d "/proc/$pid" ]; then alive=0; else rm -f "$entry"; fi
  done
  return $alive
}

case $action in
  start)
    # A wineserver that no live session uses may be a killed run's, wedged: a fresh one starts below.
    other_session_lives || "$wineserver" -k 2>/dev/null || true
    stop_xvfb
    echo "$PPID" >"$own_session"
    : >"$env_file"
    if [ -z "${DISPLAY:-}" ]; then
      fd_file=$(mktemp)
      setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fd_file" </dev/null >/dev/null 2>&1 &
      echo $! >"$pid_file"
      for _ in $(seq 100); do [ -s "$fd_file" ] && break; sleep 0.05; done
      [ -s "$fd_file" ] || { echo "Xvfb did not start" >&2; exit 1; }
      echo "DISPLAY=:$(head -n 1 "$fd_file")" >"$env_file"
      rm -f "$fd_file"
      . "$env_file"
      export DISPLAY
    fi
    if [ "$persistence" = always ]; then persist=-p; else persist=-p$persistence; fi
    setsid "$wineserver" "$persist" </dev/null >/dev/null 2>&1 || true
    # Wine's services (and its desktop) start with the first program and
    # outlive it; started here, detached, they hold none of the caller's pipes.
    setsid "$wine_run" cmd /c exit </dev/null >/dev/null 2>&1 || true
    # Wine's desktop, started by a program of the session's own with no pipes
    # and held for the whole session (see session_keeper.cpp).
    stop_keeper
    if [ -f "$keeper" ]; then
      ready=$state/keeper.ready
      rm -f "$ready"
      setsid "$wine_run" "$keeper" "Z:$(echo "$ready" | tr / '\\')" </dev/null >/dev/null 2>&1 &
      echo $! >"$keeper_pid_file"
      for _ in $(seq 200); do [ -f "$ready" ] && break; sleep 0.05; done
      [ -f "$ready" ] || echo "session: Wine's desktop keeper did not start" >&2
    fi
    echo "session: ${DISPLAY:-no display}, wineserver for $WINEPREFIX" ;;
  stop)
    stop_keeper
    rm -f "$own_session"
    other_session_lives || "$wineserver" -k 2>/dev/null || true
    stop_xvfb
    : >"$env_file" ;;
esac
