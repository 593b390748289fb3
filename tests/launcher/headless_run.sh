#!/usr/bin/env bash
# headless_run.sh WINE_RUN LAUNCHER: runs the launcher with no display at all
# (no window can be made: a service's desktop, a server without X) and fails
# unless its child ran and handed back its status, and nothing is left.
set -euo pipefail
wine_run=$1 launcher=$2
wine=$(sed -n "s/^exec '\(.*\)' \"\$@\"$/\1/p" "$wine_run")
export WINEPREFIX=$(sed -n "s/^WINEPREFIX='\(.*\)'$/\1/p" "$wine_run")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/temp" "$work/cwd"
temp="Z:$(echo "$work/temp" | tr / '\\')"
status=0
(cd "$work/cwd" && env -u DISPLAY WINEDEBUG=-all TMP="$temp" TEMP="$temp" TEST_CHILD_QUIET=1 TEST_CHILD_EXIT=7 \
   "$wine" "$launcher" >/dev/null 2>&1) || status=$?
[ "$status" -eq 7 ] || { echo "without a display the launcher ended with $status, not its child's 7" >&2; exit 1; }
if [ -n "$(ls -A "$work/temp")" ]; then
  echo "left in TEMP:" >&2; ls -la "$work/temp" >&2; exit 1
fi
echo "no display: no splash, the child's status 7, nothing left"
