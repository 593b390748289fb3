#!/usr/bin/env bash
# wine_session.sh start|stop STATE_DIR WINE_RUN: the test session that the
# Windows tests share, as a CTest fixture.
#   start  ends what a run that died left (its Xvfb, its wineserver), starts
#          a private Xvfb when there is no DISPLAY (recorded in
#          STATE_DIR/session.env, which wine-run reads), a persistent
#          wineserver and Wine's own services, all detached from CTest's pipes
#   stop   ends them again, by the prefix and by the recorded process id
# The wineserver stays at most a minute after its last program, so even a
# run that is killed leaves none behind for long; its Xvfb is ended by the
# next start, through the recorded process id.
set -euo pipefail
action=$1 state=$2 wine_run=$3
mkdir -p "$state"
env_file=$state/session.env pid_file=$state/xvfb.pid
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX=$(sed -n "s/^WINEPREFIX='\(.*\)'$/\1/p" "$wine_run")

stop_xvfb() {
  [ -f "$pid_file" ] || return 0
  local pid
  pid=$(cat "$pid_file")
  if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = Xvfb ]; then
    kill "$pid" 2>/dev/null || true
  fi
  rm -f "$pid_file"
}

case $action in
  start)
    "$wineserver" -k 2>/dev/null || true
    stop_xvfb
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
    setsid "$wineserver" -p60 </dev/null >/dev/null 2>&1 || true
    # Wine's services (and its desktop) start with the first program and
    # outlive it; started here, detached, they hold none of CTest's pipes.
    setsid "$wine_run" cmd /c exit </dev/null >/dev/null 2>&1 || true
    echo "session: ${DISPLAY:-no display}, wineserver for $WINEPREFIX" ;;
  stop)
    "$wineserver" -k 2>/dev/null || true
    stop_xvfb
    : >"$env_file" ;;
esac
