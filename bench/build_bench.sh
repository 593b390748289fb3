#!/usr/bin/env bash
# The packing benchmark: prints a table of figures (it is not a test).
#   bench/build_bench.sh [RUNS]
# On the benchmark's product-shaped folder (132 files, about 150 MB), times
# `payload-packer build` (the finished launcher) against `pack` alone (the
# payload), alternating them RUNS times, and against the way launchers were
# made before: pack, then windres and the linker (the tests' reference
# build, with this payload).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUILLARK_BUILD_DIR:-$repo/build}
runs=${1:-3}

"$repo/scripts/setup.sh"
"$repo/scripts/build.sh" >"$build_dir/build.log" 2>&1 || { cat "$build_dir/build.log"; exit 1; }
packer=$build_dir/payload-packer
work=$build_dir/build-bench-work
rm -rf "$work"
mkdir -p "$work/old" "$work/from_payload"
app=$build_dir/bench-app
"$build_dir/bench/make_bench_app" "$build_dir/windows/bench/bench_child.exe" "$app" >/dev/null
# "wall cpu": elapsed seconds, and the user and system seconds together.
timed() {
  local TIMEFORMAT='%R %U %S' times
  times=$({ time "$@" >/dev/null 2>&1; } 2>&1)
  read -r wall user system <<<"$times"
  echo "$wall $(echo "$user + $system" | bc -l)"
}
identity=(--product Quillark --company Korvanta --version 1.1.4.0 --icon "$repo/resources/quillark.ico"
          --splash "$repo/resources/splash.png")

# Alternating, so that a busy machine weighs on both alike.
pack_times=() build_times=() pack_cpu=() build_cpu=() step_times=()
for run in $(seq "$runs"); do
  read -r wall cpu <<<"$(timed "$packer" pack "$app" Quillark.exe -o "$work/payload.bin" -f -q)"
  pack_times+=("$wall") pack_cpu+=("$cpu")
  read -r wall cpu <<<"$(timed "$packer" build "$app" Quillark.exe -o "$work/quillark.exe" -f -q "${identity[@]}")"
  build_times+=("$wall") build_cpu+=("$cpu")
  # What build adds to pack, alone: the same launcher from the payload file.
  read -r wall cpu <<<"$(timed "$packer" build --payload "$work/payload.bin" -o "$work/from_payload/quillark.exe" -f -q \
                         "${identity[@]}")"
  step_times+=("$wall")
done
cmp -s "$work/quillark.exe" "$work/from_payload/quillark.exe" || { echo "build from the folder and from its payload differ" >&2; exit 1; }
best() { printf '%s\n' "$@" | sort -g | head -1; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# Before: the reference build's resource script with this payload, windres,
# and the reference's own link line.
reference=$build_dir/windows/tests/launcher/windres_reference
objects=$reference/CMakeFiles/windres_launcher.dir
sed "s|$reference/payload.bin|$work/payload.bin|" "$reference/launcher.rc" >"$work/old/launcher.rc"
read -r -a rc_flags <<<"$(sed -n 's/^RC_INCLUDES = //p' "$objects/flags.make")"
link_old() {
  x86_64-w64-mingw32-windres "${rc_flags[@]}" -O coff "$work/old/launcher.rc" "$work/old/launcher.res"
  (cd "$reference" &&
   x86_64-w64-mingw32-g++-posix -mwindows -static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp \
     -municode -s -Wl,--file-alignment,4096 "$work/old/launcher.res" \
     ../../../src/launcher/CMakeFiles/launcher_entry.dir/entry.cpp.obj @"$objects/linkLibs.rsp" \
     -o "$work/old/quillark.exe")
}
read -r old_link_s unused <<<"$(timed link_old)"

pack_s=$(median "${pack_times[@]}") build_s=$(median "${build_times[@]}") step_s=$(median "${step_times[@]}")
pack_cpu_s=$(median "${pack_cpu[@]}") build_cpu_s=$(median "${build_cpu[@]}")
row() { printf '| %-52s | %14s | %-22s |\n' "$1" "$2" "$3"; }
met() { if [ "$(echo "$1" | bc -l)" -eq 1 ]; then echo yes; else echo no; fi; }
percent() { echo "scale=4; $1 * 100" | bc -l; }
overhead=$(percent "($build_s - $pack_s) / $pack_s")
cpu_overhead=$(percent "($build_cpu_s - $pack_cpu_s) / $pack_cpu_s")
step_overhead=$(percent "$step_s / $pack_s")
echo
echo "packing $(du -sb "$app" | cut -f1) bytes in $(find "$app" -type f | wc -l) files, $runs runs each, alternating"
row "figure" "value" "target"
row "----" "----" "----"
row "pack alone: median (best) time (s)" "$(printf '%.2f (%.2f)' "$pack_s" "$(best "${pack_times[@]}")")" ""
row "build, the finished launcher: median (best) time (s)" "$(printf '%.2f (%.2f)' "$build_s" "$(best "${build_times[@]}")")" ""
row "build over pack, elapsed (%)" "$(printf %.2f "$overhead")" ""
row "pack alone: median processor time (s)" "$(printf %.2f "$pack_cpu_s")" ""
row "build: median processor time (s)" "$(printf %.2f "$build_cpu_s")" ""
row "build over pack, processor time (%)" "$(printf %.2f "$cpu_overhead")" ""
row "the resources alone (build --payload): median (s)" "$(printf %.3f "$step_s")" ""
row "the resources alone over pack (%)" "$(printf %.2f "$step_overhead")" "<= 2: $(met "$step_overhead <= 2")"
row "before: windres and link after pack (s)" "$(printf %.2f "$old_link_s")" ""
row "before: pack, windres and link (s)" "$(printf %.2f "$(echo "$pack_s + $old_link_s" | bc -l)")" ""
row "launcher from build (bytes)" "$(stat -c %s "$work/quillark.exe")" ""
row "launcher from windres and link (bytes)" "$(stat -c %s "$work/old/quillark.exe")" ""
rm -rf "$work"
