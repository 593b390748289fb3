#!/usr/bin/env bash
# splash_progress.sh WINE_RUN PACKER TEST_CHILD SPLASH_PNG WORK OUTPUT_PNG
# A launcher built with --splash-progress and a payload of 3000 small files
# (seconds of unpacking under Wine): screenshots taken while it unpacks show
# a bar along the splash's bottom edge that grows, never shrinks and ends
# full; a cached warm start, which unpacks nothing, shows none; a launcher
# without the option shows none either. The last picture of the full bar is
# kept.
set -euo pipefail
wine_run=$(realpath "$1") packer=$2 test_child=$3 splash=$4 work=$5 output=$6
here=$(cd "$(dirname "$0")" && pwd)
session_env=$(dirname "$wine_run")/session/session.env
if [ -z "${DISPLAY:-}" ] && [ -s "$session_env" ]; then . "$session_env"; export DISPLAY; fi
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY and no test session's Xvfb" >&2; exit 1; }
fail() { echo "splash_progress: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/app/data" "$work/temp" "$work/cwd" "$(dirname "$output")"

cp "$test_child" "$work/app/child.exe"
python3 - "$work/app/data" <<'EOF'
import os, sys
for i in range(3000):
    with open(os.path.join(sys.argv[1], f"part{i:04d}.bin"), "wb") as part:
        part.write(os.urandom(16384))
EOF
build() {  # build NAME OPTION...: a launcher of the folder, with the splash
  "$packer" build "$work/app" child.exe -o "$work/$1.exe" --splash "$splash" --allow-unsigned -q --level 1 "${@:2}"
}
build progress --splash-progress
build cached --splash-progress --target-template '{TEMP}\progress\{COMPANY}\{PRODUCT}\{VERSION}'
build plain

# The splash's pixels, and where it stands: centred on Xvfb's 1920 x 1080
# screen, which has no taskbar.
read -r width height < <(convert "$splash" -format '%w %h\n' info:)
convert "$splash" -depth 8 "rgba:$work/splash.rgba"
x0=$(( (1920 - width) / 2 )) y0=$(( (1080 - height) / 2 ))
temp_windows="Z:$(echo "$work/temp" | tr / '\\')"
# Wine gives its programs the prefix's own TEMP whatever the caller's is:
# the cached launcher's copy lands there, and goes with the test.
prefix_temp=$("$wine_run" winepath -u "$("$wine_run" cmd /c echo %TEMP% | tr -d '\r')" 2>/dev/null)
[ -d "$prefix_temp" ] || fail "the prefix's TEMP is not found (got '$prefix_temp')"
rm -rf "$prefix_temp/progress"
trap 'rm -rf "$prefix_temp/progress"' EXIT

# watch NAME: runs the launcher (its child keeps the splash up 2 s) and
# writes what each screenshot showed, one line each, to $work/NAME.seen.
watch() {
  (cd "$work/cwd" && TMP="$temp_windows" TEMP="$temp_windows" TEST_CHILD_SLEEP_MS=2000 TEST_CHILD_QUIET=1 \
    "$wine_run" "$work/$1.exe" >/dev/null 2>&1) &
  local run=$!
  : >"$work/$1.seen"
  while kill -0 "$run" 2>/dev/null; do
    # xwd now and then fails with BadDrawable while a window goes.
    if xwd -root -silent >"$work/screen.xwd" 2>/dev/null; then
      seen=$(python3 "$here/support/splash_bar.py" "$work/splash.rgba" "$width" "$height" "$x0" "$y0" <"$work/screen.xwd")
      echo "$seen" >>"$work/$1.seen"
      case $seen in bar*) cp "$work/screen.xwd" "$work/$1.last.xwd" ;; esac
    fi
    sleep 0.05
  done
  wait "$run" || fail "$1: the launcher ended with status $?"
}

watch progress
lengths=$(sed -n 's/^bar \([0-9]*\) of .*/\1/p' "$work/progress.seen")
full=$(sed -n 's/^bar [0-9]* of \([0-9]*\)/\1/p' "$work/progress.seen" | head -1)
[ -n "$lengths" ] || fail "the splash never showed: $(sort "$work/progress.seen" | uniq -c | tr '\n' ' ')"
echo "bar lengths seen, of $full: $(echo "$lengths" | uniq | tr '\n' ' ')"
echo "$lengths" | sort -n -c 2>/dev/null || fail "the bar shrank: $(echo "$lengths" | tr '\n' ' ')"
# Grown: a partial bar, then a longer one (partial or full), in pictures
# taken in order; a fast machine may leave time for only one partial one.
partial=$(echo "$lengths" | awk -v full="$full" '$1 > 0 && $1 < full - 1' | sort -u | wc -l)
distinct=$(echo "$lengths" | awk '$1 > 0' | sort -u | wc -l)
[ "$partial" -ge 1 ] && [ "$distinct" -ge 2 ] ||
  fail "no picture showed a partial bar and a longer one after it: $(echo "$lengths" | uniq | tr '\n' ' ')"
last=$(echo "$lengths" | tail -1)
[ "$last" -ge $((full - 1)) ] || fail "the bar ended at $last of $full columns, not full"
# The picture kept: the splash alone, its full bar along the bottom.
convert "xwd:$work/progress.last.xwd" -crop "${width}x${height}+${x0}+${y0}" +repage "$output"
echo "kept $output"

for name in cached plain; do
  [ "$name" = cached ] && watch cached  # the cold start, which unpacks (and draws the bar)
  watch "$name"
  grep -q '^bar 0 ' "$work/$name.seen" || fail "$name: the splash never showed: $(sort "$work/$name.seen" | uniq -c | tr '\n' ' ')"
  if grep -v '^absent$' "$work/$name.seen" | grep -qv '^bar 0 '; then
    fail "$name: a bar was drawn: $(grep -v '^absent$' "$work/$name.seen" | sort | uniq -c | tr '\n' ' ')"
  fi
done

# An option the launcher does not know, or a total that is no number, is a
# damaged identity: nothing is unpacked, rather than a bar silently dropped.
for damage in 'splash-progress=|splash-progresz=' 'splash-progress=|splash-progress=x'; do
  python3 - "$work/progress.exe" "$work/damaged.exe" "$damage" <<'PATCH'
import sys
source, target, change = sys.argv[1:]
before, after = (text.encode("utf-16-le") for text in change.split("|"))
image = open(source, "rb").read()
if image.count(before) != 1:
    sys.exit(f"{change}: not once in the launcher")
open(target, "wb").write(image.replace(before, after))
PATCH
  rm -rf "$work/temp"/*
  status=0
  said=$(cd "$work/cwd" && TMP="$temp_windows" TEMP="$temp_windows" "$wine_run" "$work/damaged.exe" 2>&1) || status=$?
  [ "$status" -eq 2 ] || fail "$damage: status $status, expected 2 ($said)"
  echo "$said" | grep -q "identity is damaged" || fail "$damage: said $said"
  [ -z "$(ls -A "$work/temp")" ] || fail "$damage: left $(ls -A "$work/temp")"
done
echo "the bar grew while the files were written and ended full; no bar on a warm start or without the option;"
echo "an options text the launcher does not know is refused"
rm -rf "$work"
