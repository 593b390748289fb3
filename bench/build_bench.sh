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
mkdir -p "$work/old"
app=$build_dir/bench-app
"$build_dir/bench/make_bench_app" "$build_dir/windows/bench/bench_child.exe" "$app" >/dev/null
now() { date +%s.%N; }
seconds() { echo "$2 - $1" | bc -l; }
timed() { local t0; t0=$(now); "$@"; seconds "$t0" "$(now)"; }

pack_times=() build_times=()
for run in $(seq "$runs"); do
  pack_times+=("$(timed "$packer" pack "$app" Quillark.exe -o "$work/payload.bin" -f -q)")
  build_times+=("$(timed "$packer" build "$app" Quillark.exe -o "$work/quillark.exe" -f -q --product Quillark \
                   --company Korvanta --version 1.1.4.0 --icon "$repo/resources/quillark.ico" \
                   --splash "$repo/resources/splash.png")")
done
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
old_link_s=$(timed link_old)

pack_s=$(median "${pack_times[@]}") build_s=$(median "${build_times[@]}")
row() { printf '| %-52s | %14s | %-22s |\n' "$1" "$2" "$3"; }
met() { if [ "$(echo "$1" | bc -l)" -eq 1 ]; then echo yes; else echo no; fi; }
overhead=$(echo "scale=4; ($build_s - $pack_s) / $pack_s * 100" | bc -l)
echo
echo "packing $(du -sb "$app" | cut -f1) bytes in $(find "$app" -type f | wc -l) files, $runs runs each, alternating"
row "figure" "value" "target"
row "----" "----" "----"
row "pack alone: median (best) time (s)" "$(printf '%.2f (%.2f)' "$pack_s" "$(best "${pack_times[@]}")")" ""
row "build, the finished launcher: median (best) time (s)" "$(printf '%.2f (%.2f)' "$build_s" "$(best "${build_times[@]}")")" ""
row "build over pack (%)" "$(printf %.2f "$overhead")" "<= 2: $(met "$overhead <= 2")"
row "before: windres and link after pack (s)" "$(printf %.2f "$old_link_s")" ""
row "before: pack, windres and link (s)" "$(printf %.2f "$(echo "$pack_s + $old_link_s" | bc -l)")" ""
row "launcher from build (bytes)" "$(stat -c %s "$work/quillark.exe")" ""
row "launcher from windres and link (bytes)" "$(stat -c %s "$work/old/quillark.exe")" ""
rm -rf "$work"
