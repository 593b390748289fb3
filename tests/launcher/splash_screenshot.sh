#!/usr/bin/env bash
# splash_screenshot.sh WINE_RUN LAUNCHER SPLASH_PNG OUTPUT_PNG
# Puts a desktop behind the real splash, photographs the screen while the
# splash is up, keeps the picture, and checks where the splash stands and
# that its pixels reached the window premultiplied by their alpha.
set -euo pipefail
wine_run=$1 launcher=$2 splash=$3 output=$4
session_env=$(dirname "$wine_run")/session/session.env
if [ -z "${DISPLAY:-}" ] && [ -s "$session_env" ]; then . "$session_env"; export DISPLAY; fi
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY and no test session's Xvfb" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A desktop: a sky-blue gradient with a pale "window" that the splash half covers.
convert -size 1920x1080 gradient:'#9cc2e6-#3b5f80' \
  -fill '#f4f1e8' -draw 'rectangle 180,120 760,560' -fill '#2b3440' -draw 'rectangle 180,120 760,150' \
  "$work/desktop.png"

mkdir -p "$work/temp" "$work/cwd" "$(dirname "$output")"
temp_windows="Z:$(echo "$work/temp" | tr / '\\')"
(cd "$work/cwd" && TMP="$temp_windows" TEMP="$temp_windows" TEST_CHILD_SLEEP_MS=6000 TEST_CHILD_QUIET=1 \
  "$wine_run" "$launcher" >/dev/null 2>&1) &
run=$!
pixel() { convert "$1" -format "%[fx:int(255*u.r+0.5)],%[fx:int(255*u.g+0.5)],%[fx:int(255*u.b+0.5)]" -crop "1x1+$2+$3" info:; }
premultiplied() { convert "$1" -format "%[fx:int(255*u.r*u.a+0.5)],%[fx:int(255*u.g*u.a+0.5)],%[fx:int(255*u.b*u.a+0.5)]" -crop "1x1+$2+$3" info:; }
near() {  # near A B: every channel within 4
  local IFS=,; local a=($1) b=($2)
  for i in 0 1 2; do d=$(( a[i] - b[i] )); [ ${d#-} -le 4 ] || return 1; done
}
check() {  # check WHAT X Y EXPECTED: the screenshot's pixel at the splash's X, Y
  local got
  got=$(pixel "$output" $((x0 + $2)) $((y0 + $3)))
  near "$got" "$4" || { echo "$1 at ($2, $3) of the splash is $got, expected $4" >&2; exit 1; }
}
# Xvfb has no taskbar: the work area is the whole 1920 x 1080 screen. It has
# no compositing manager either, so the X server shows the window's
# premultiplied pixels as they are: black where the image is transparent.
x0=$(( (1920 - 1280) / 2 )) y0=$(( (1080 - 720) / 2 ))
# xwd now and then fails with BadDrawable when a window goes while it reads
# the screen; the picture is then taken again.
shoot() {
  for _ in 1 2 3 4 5; do
    xwd -root -silent 2>/dev/null | convert xwd:- "$output" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no screenshot could be taken" >&2; exit 1
}
# Photographed once the card shows (the child keeps the splash up 6 s), so
# that a loaded machine's slow start does not make a picture of nothing.
card=$(pixel "$splash" 900 560)
for _ in $(seq 40); do
  shoot
  near "$(pixel "$output" $((x0 + 900)) $((y0 + 560)))" "$card" && break
  sleep 0.1
done
# The desktop goes behind it only now: Wine's first window of a session may
# clear the root window.
display -window root "$work/desktop.png" 2>/dev/null || true
sleep 0.3
shoot
wait "$run"
echo "kept $output"
check "the card" 900 560 "$(pixel "$splash" 900 560)"
check "the half-transparent rim" 640 8 "$(premultiplied "$splash" 640 8)"
check "a transparent corner" 1 1 "0,0,0"
check "the desktop beside the splash" -20 360 "$(pixel "$work/desktop.png" $((x0 - 20)) $((y0 + 360)))"
echo "splash at ($x0, $y0): card, premultiplied rim and transparent corner as drawn"
