#!/usr/bin/env bash
# temp_leftovers.sh record|compare STATE_DIR WINE_RUN: what the Wine
# prefix's temporary folder (the TEMP of its user) holds, recorded before
# the tests run, and compared after them: each test removes what it made
# there, so that the next run of the suite does not find it. A CTest fixture.
set -euo pipefail
action=$1 state=$2 wine_run=$3
prefix=$(sed -n "s/^WINEPREFIX='\(.*\)'$/\1/p" "$wine_run")
fail() { echo "temp_leftovers: $*" >&2; exit 1; }

# The user's TEMP as the prefix's registry names it (C:\users\NAME\Temp),
# through the prefix's drive letters.
windows_temp=$(sed -n 's/^"TEMP"="\(.*\)"\r\{0,1\}$/\1/p' "$prefix/user.reg" | head -n 1)
[ -n "$windows_temp" ] || fail "$prefix/user.reg names no TEMP"
drive=$(printf '%s' "${windows_temp:0:2}" | tr 'A-Z' 'a-z')
drive_root=$(readlink -f "$prefix/dosdevices/$drive") || fail "$prefix has no drive $drive"
temp=$drive_root$(printf '%s' "${windows_temp:2}" | sed 's/\\\\/\//g')
[ -d "$temp" ] || fail "the prefix's TEMP ($windows_temp) is no folder at $temp"

listing() { (cd "$temp" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort); }
mkdir -p "$state"
case $action in
  record)
    listing >"$state/temp-before.txt"
    echo "the prefix's TEMP ($temp) holds $(wc -l <"$state/temp-before.txt") entries before the tests"
    ;;
  compare)
    [ -f "$state/temp-before.txt" ] || fail "nothing was recorded before the tests"
    added=$(LC_ALL=C comm -13 "$state/temp-before.txt" <(listing))
    if [ -n "$added" ]; then
      echo "the tests left in the prefix's TEMP ($temp), by top folder:" >&2
      printf '%s\n' "$added" | cut -d/ -f1 | LC_ALL=C sort | uniq -c >&2
      fail "$(printf '%s\n' "$added" | wc -l) entries more than before the tests"
    fi
    echo "the prefix's TEMP holds nothing that it did not hold before the tests"
    ;;
  *) fail "usage: temp_leftovers.sh record|compare STATE_DIR WINE_RUN" ;;
esac
