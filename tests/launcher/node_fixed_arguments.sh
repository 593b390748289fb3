#!/usr/bin/env bash
# node_fixed_arguments.sh WINE_RUN RUN_AND_WAIT PACKER PER_RUN_EXE CACHED_EXE WORK: node.exe 20 for
# Windows and a main.js, packed by add_packed_launcher() with ARGS
# "{APP_DIR}\main.js" --fixed and ENV GREETING=from {APP_DIR}, per run and
# cached. Each run's script runs from the folder the launcher unpacked
# into and sees the caller's arguments after the fixed ones, exactly as
# `node.exe <folder>\main.js --fixed <args>` started by hand sees them.
set -euo pipefail
wine_run=$(realpath "$1") run_and_wait=$2 packer=$3 per_run=$4 cached=$5 work=$6
fail() { echo "node_fixed_arguments: $*" >&2; exit 1; }
[ -f "$per_run" ] && [ -f "$cached" ] || fail "no node launchers: scripts/setup.sh fetches node.exe, then build again"
rm -rf "$work"
mkdir -p "$work/temp" "$work/cwd"
windows() { echo "Z:$1" | tr / '\\'; }
temp=$(windows "$work/temp")

for launcher in "$per_run" "$cached"; do
  said=$("$packer" verify "$launcher")
  echo "$said" | grep -qxF 'argument: {APP_DIR}\main.js' && echo "$said" | grep -qxF 'argument: --fixed' &&
    echo "$said" | grep -qxF 'environment: GREETING=from {APP_DIR}' || fail "verify shows no fixed arguments: $said"
done

# started OUT [--set NAME=VALUE]... PROGRAM ARGUMENTS...: run in a Windows
# environment of its own (TMP and TEMP in the work folder: Wine takes them
# from its registry, not from a Unix caller), its line of JSON into OUT.
started() {
  local out=$1 said
  shift
  said=$(cd "$work/cwd" && "$wine_run" "$run_and_wait" --set "TMP=$temp" --set "TEMP=$temp" "$@" </dev/null | tr -d '\r') ||
    fail "run_and_wait failed: $said"
  echo "$said" | grep -q '^exit status 0 ' || fail "$* ended otherwise than with 0: $said"
  echo "$said" | head -1 >"$out"
}
# run LAUNCHER OUT: the launcher with the caller's arguments `one "two  three" ""`.
run() {
  started "$2" "$(windows "$1")" one "two  three" ""
}
# bare NODE_FOLDER OUT: node.exe of that folder as a person starts it, with its
# main.js and the fixed arguments first.
bare() {
  local folder
  folder=$(windows "$1")
  started "$2" --set "GREETING=from $folder" --set NODE_SKIP_PLATFORM_CHECK=1 "$folder\node.exe" \
    "$folder\main.js" --fixed one "two  three" ""
}
# check OUT FOLDER_PATTERN: the script ran from a folder of that pattern,
# with the fixed arguments before the caller's.
check() {
  python3 - "$1" "$2" <<'PY' || exit 1
import json, re, sys
seen = json.loads(open(sys.argv[1]).read())
folder = seen["dir"]
if not re.fullmatch(sys.argv[2], folder):
    sys.exit(f"node_fixed_arguments: the script ran from {folder}, not a folder like {sys.argv[2]}")
expected = [folder + "\\node.exe", folder + "\\main.js", "--fixed", "one", "two  three", ""]
if seen["argv"] != expected or seen["greeting"] != "from " + folder:
    sys.exit(f"node_fixed_arguments: the script saw {seen}, expected argv {expected} and 'from {folder}'")
PY
}
temp_pattern=$(printf '%s' "$temp" | sed 's/[][\\.*^$()+?{}|]/\\&/g')

# Per run: the folder is the run's own and goes at its end; started by hand
# from a copy of the same files, node sees the same, folder for folder.
run "$per_run" "$work/per_run.json"
check "$work/per_run.json" "$temp_pattern\\\\onefile_[0-9]+_[0-9]+"
[ -z "$(ls -A "$work/temp")" ] || fail "the per-run folder stayed: $(ls -A "$work/temp")"
"$packer" extract "$per_run" "$work/copy" -q
bare "$work/copy" "$work/bare.json"
run_folder=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["dir"])' "$work/per_run.json")
python3 - "$work/per_run.json" "$work/bare.json" "$run_folder" "$(windows "$work/copy")" <<'PY' || exit 1
import sys
launched, by_hand, run_folder, copy = sys.argv[1:]
if open(launched).read().replace(run_folder.replace("\\", "\\\\"), "FOLDER") != \
        open(by_hand).read().replace(copy.replace("\\", "\\\\"), "FOLDER"):
    sys.exit(f"node_fixed_arguments: launched {open(launched).read()} but by hand {open(by_hand).read()}")
PY
echo "per run: $(cat "$work/per_run.json")"

# Cached: the version's folder, cold and warm alike, and node.exe started
# by hand from that very folder prints the same line.
run "$cached" "$work/cold.json"
check "$work/cold.json" "$temp_pattern\\\\node-cache\\\\Korvanta\\\\Node Child\\\\2\\.0\\.1\\.5"
run "$cached" "$work/warm.json"
cmp -s "$work/cold.json" "$work/warm.json" || fail "cold $(cat "$work/cold.json"), warm $(cat "$work/warm.json")"
cache_folder="$work/temp/node-cache/Korvanta/Node Child/2.0.1.5"
bare "$cache_folder" "$work/bare_cached.json"
cmp -s "$work/warm.json" "$work/bare_cached.json" ||
  fail "launched $(cat "$work/warm.json"), by hand $(cat "$work/bare_cached.json")"
echo "cached: $(cat "$work/warm.json")"
rm -rf "$work"
