#!/usr/bin/env bash
# packers.sh OTHER_PACKER [RUNS]: the build's packer against another one
# (an earlier release, a dynamically linked build) on the benchmark's
# folder: start-up (--version) and packing at the defaults, medians of RUNS.
# Prints figures; it is not a test.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUILLARK_BUILD_DIR:-$repo/build}
other=$1 runs=${2:-5}
app=$build_dir/bench-app
[ -d "$app" ] || "$build_dir/bench/make_bench_app" "$build_dir/windows/bench/bench_child.exe" "$app" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
startup() {
  for ((i = 0; i < runs; ++i)); do
    /usr/bin/time -f %e sh -c "for n in \$(seq 100); do '$1' --version >/dev/null; done" 2>&1 | tail -1
  done | median
}
packing() {
  for ((i = 0; i < runs; ++i)); do
    /usr/bin/time -f %e "$1" pack "$app" Quillark.exe -o "$work/payload.bin" -f -q 2>&1 | tail -1
  done | median
}
printf '| packer | 100 starts (s) | packing %s (s) | bytes |\n|---|---|---|---|\n' "$(du -sh "$app" | cut -f1)"
for packer in "$build_dir/payload-packer" "$other"; do
  pack_s=$(packing "$packer")
  printf '| %s | %s | %s | %s |\n' "$packer" "$(startup "$packer")" "$pack_s" "$(stat -c %s "$work/payload.bin")"
done
