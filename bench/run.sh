#!/usr/bin/env bash
# The unpack benchmark: prints a table of figures (it is not a test).
#   bench/run.sh [RUNS]
# Packs a product-shaped application (132 files, about 150 MB) with the
# packer and with the zstd command line at the same level, window and
# threads; then times cold launcher runs against two floors built with the
# same toolchain and zstd (decoding the frame alone, writing the files alone),
# and a one-file payload against starting its file directly.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}

. "$repo/bench/prepare.sh"

fresh_work bench-work
make_bench_app
threads=$(nproc)
now() { date +%s.%N; }
seconds() { echo "$2 - $1" | bc -l; }
to_windows() { echo "Z:$1" | tr / '\\'; }

# The packer at its defaults (level 19, window log 25, a checksum, every
# core, jobs of 16 MiB reloading an eighth of the window), and in one job as zstd itself would cut it (512 MiB
# at window log 27).
t0=$(now)
"$build_dir/payload-packer" pack "$app" Quillark.exe -o "$work/payload.bin" --force --quiet --solid
t1=$(now)
pack_s=$(seconds "$t0" "$t1")
pack_bytes=$(stat -c %s "$work/payload.bin")
t0=$(now)
"$build_dir/payload-packer" pack "$app" Quillark.exe -o "$work/one-job.bin" --force --quiet --solid -B 512M
t1=$(now)
one_job_s=$(seconds "$t0" "$t1")
one_job_bytes=$(stat -c %s "$work/one-job.bin")

# The zstd command line on the same record stream, same settings.
size=$(stat -c %s "$work/payload.bin")
tail -c +4 "$work/payload.bin" | head -c $((size - 3 - 10)) >"$work/frame.zst"
zstd -q -d "$work/frame.zst" -o "$work/stream.bin"
stream_bytes=$(stat -c %s "$work/stream.bin")
t0=$(now)
zstd -q -19 --zstd=wlog=25 -T"$threads" -f "$work/stream.bin" -o "$work/cli.zst"
t1=$(now)
cli_s=$(seconds "$t0" "$t1")
cli_bytes=$(stat -c %s "$work/cli.zst")

# Launchers carrying the benchmark payload and a one-file payload.
mkdir -p "$work/tiny"
cp "$build_dir/windows/bench/bench_child.exe" "$work/tiny/Quillark.exe"
"$build_dir/payload-packer" pack "$work/tiny" Quillark.exe -o "$work/tiny.bin" --force --quiet
driver() { "$build_dir/windows/wine-run" "$build_dir/windows/bench/bench_driver.exe" "$@"; }
driver stamp "$(to_windows "$build_dir/windows/quillark.exe")" "$(to_windows "$work/payload.bin")" "$(to_windows "$work/bench.exe")"
driver stamp "$(to_windows "$build_dir/windows/quillark.exe")" "$(to_windows "$work/tiny.bin")" "$(to_windows "$work/tiny.exe")"
# The same payload in a cached-mode launcher, as build makes it (with its
# identity and its list of files); and version 1.1.5 of the application,
# one DLL changed, for the upgrade.
build_cached() {  # PAYLOAD VERSION OUTPUT
  "$build_dir/payload-packer" build --payload "$1" -o "$3" --force --quiet --allow-unsigned --company Korvanta \
    --product Quillark --version "$2" --splash "$repo/resources/splash.png" \
    --target-template '{TEMP}\bench_cache\{PRODUCT}\{VERSION}'
}
build_cached "$work/payload.bin" 1.1.4.0 "$work/cached.exe"
rm -rf "$work/app-1.1.5"
cp -r "$app" "$work/app-1.1.5"
changed_dll=$(cd "$work/app-1.1.5" && find . -name '*.dll' -type f | sort | head -n 1)
printf 'changed in 1.1.5' | dd of="$work/app-1.1.5/$changed_dll" bs=1 seek=4096 conv=notrunc status=none
"$build_dir/payload-packer" pack "$work/app-1.1.5" Quillark.exe -o "$work/payload-1.1.5.bin" --force --quiet --solid
build_cached "$work/payload-1.1.5.bin" 1.1.5.0 "$work/cached-1.1.5.exe"

# The packer's default payload, independent frames (8 MiB of records each,
# 4 MiB windows), per-run and for the upgrade; and the sizes at other groups.
t0=$(now)
"$build_dir/payload-packer" pack "$app" Quillark.exe -o "$work/frames.bin" --force --quiet
t1=$(now)
frames_pack_s=$(seconds "$t0" "$t1")
frames_bytes=$(stat -c %s "$work/frames.bin")
driver stamp "$(to_windows "$build_dir/windows/quillark.exe")" "$(to_windows "$work/frames.bin")" "$(to_windows "$work/frames.exe")"
build_cached "$work/frames.bin" 1.1.4.0 "$work/cached_frames.exe"
"$build_dir/payload-packer" pack "$work/app-1.1.5" Quillark.exe -o "$work/frames-1.1.5.bin" --force --quiet
build_cached "$work/frames-1.1.5.bin" 1.1.5.0 "$work/cached_frames-1.1.5.exe"
group_sizes=""
for group in 2M 4M 16M; do
  "$build_dir/payload-packer" pack "$app" Quillark.exe -o "$work/group.bin" --force --quiet --frame-size "$group"
  group_sizes+="$group $(stat -c %s "$work/group.bin")"$'\n'
done
for group in 8M 16M; do
  "$build_dir/payload-packer" pack "$app" Quillark.exe -o "$work/group.bin" --force --quiet --frame-size "$group" \
    --window-log 23
  group_sizes+="$group/w23 $(stat -c %s "$work/group.bin")"$'\n'
done

# The splash's progress bar: the same payload built with it and without.
for bar in plain progress; do
  options=()
  [ "$bar" = progress ] && options=(--splash-progress)
  "$build_dir/payload-packer" build --payload "$work/payload.bin" -o "$work/bar_$bar.exe" --force --quiet \
    --allow-unsigned --company Korvanta --product Quillark --version 1.1.4.0 --splash "$repo/resources/splash.png" \
    "${options[@]}"
done

# The end of a run: one-file payloads whose child shows a window, or is a
# console program, per-run and in cached mode.
mkdir -p "$work/tiny_console"
cp "$build_dir/windows/bench/bench_console_child.exe" "$work/tiny_console/Quillark.exe"
"$build_dir/payload-packer" pack "$work/tiny_console" Quillark.exe -o "$work/tiny_console.bin" --force --quiet
driver stamp "$(to_windows "$build_dir/windows/quillark.exe")" "$(to_windows "$work/tiny_console.bin")" \
  "$(to_windows "$work/tiny_console.exe")"
for kind in tiny tiny_console; do
  build_cached "$work/$kind.bin" 1.1.4.0 "$work/cached_$kind.exe"
done

value() { sed -n "s/^$1 //p" | tr -d '\r'; }
# Launchers run in a throwaway current directory, never in the checkout.
mkdir -p "$work/cwd"
cd "$work/cwd"
# The benchmark's child reports when the last unpacked file was written, so
# that the driver can split the run at the per-run folder's appearance and
# at the last file.
launcher=$(BENCH_CHILD_FILE_TIMES=1 driver run "$(to_windows "$work/bench.exe")" "$runs")
floors=$(driver floors "$(to_windows "$work/bench.exe")" "$runs")
splash=$(driver run-end "$(to_windows "$build_dir/windows/bench/splash_floor.exe")" $((runs * 2)))
tiny=$(driver run "$(to_windows "$work/tiny.exe")" $((runs * 2)))
cold=$(driver run "$(to_windows "$work/cached.exe")" "$runs")
warm=$(driver run-warm "$(to_windows "$work/cached.exe")" $((runs * 2)))
upgrade=$(driver run-upgrade "$(to_windows "$work/cached.exe")" "$(to_windows "$work/cached-1.1.5.exe")" "$runs")
many=$(driver run-many "$(to_windows "$work/cached.exe")" 8 "$runs")
direct=$(driver run "$(to_windows "$build_dir/windows/bench/bench_child.exe")" $((runs * 2)))
# Alternating, one run each, so that a busy moment weighs on both alike.
bar_plain=() bar_progress=()
for _ in $(seq $((runs * 2))); do
  bar_plain+=("$(driver run "$(to_windows "$work/bar_plain.exe")" 1 | value to_child_ms)")
  bar_progress+=("$(driver run "$(to_windows "$work/bar_progress.exe")" 1 | value to_child_ms)")
done
end_runs=$((runs * 4))
ends_window=$(BENCH_CHILD_WINDOW=1 driver run "$(to_windows "$work/tiny.exe")" "$end_runs")
ends_console=$(driver run "$(to_windows "$work/tiny_console.exe")" "$end_runs")
ends_warm_window=$(BENCH_CHILD_WINDOW=1 driver run-warm "$(to_windows "$work/cached_tiny.exe")" "$end_runs")
ends_warm_console=$(driver run-warm "$(to_windows "$work/cached_tiny_console.exe")" "$end_runs")
# A console child that leaves a helper running from its folder (a copy of
# itself, as a tool's background service), packed and bare.
ends_helper=$(BENCH_CHILD_HELPER=1 driver run "$(to_windows "$work/tiny_console.exe")" "$end_runs")
ends_helper_bare=$(BENCH_CHILD_HELPER=1 driver run "$(to_windows "$build_dir/windows/bench/bench_console_child.exe")" "$end_runs")

to_child=$(value to_child_ms <<<"$launcher") to_end=$(value to_end_ms <<<"$launcher")
peak=$(value peak_private_bytes <<<"$launcher")
decode=$(value decode_floor_ms <<<"$floors") write=$(value write_floor_ms <<<"$floors")
files=$(value files <<<"$floors") decoder=$(value decoder_bytes <<<"$floors")
bare_peak=$(value peak_private_bytes <<<"$direct")
tiny_child=$(value to_child_ms <<<"$tiny") direct_child=$(value to_child_ms <<<"$direct")
cold_child=$(value to_child_ms <<<"$cold") warm_child=$(value to_child_ms <<<"$warm")
splash_floor=$(value to_end_ms <<<"$splash")
window=$((1 << 25))  # the packer's default window

# The window's curve: for each window log, the payload's size, its decode
# floor and the launcher's peak private memory.
curve=""
for wlog in 23 24 25 26 27; do
  "$build_dir/payload-packer" pack "$app" Quillark.exe -o "$work/w$wlog.bin" --force --quiet --solid --window-log "$wlog"
  driver stamp "$(to_windows "$build_dir/windows/quillark.exe")" "$(to_windows "$work/w$wlog.bin")" "$(to_windows "$work/w$wlog.exe")" >/dev/null
  w_floors=$(driver floors "$(to_windows "$work/w$wlog.exe")" "$runs")
  w_run=$(driver run "$(to_windows "$work/w$wlog.exe")" "$runs")
  curve+="$wlog $(stat -c %s "$work/w$wlog.bin") $(value decode_floor_ms <<<"$w_floors") $(value peak_private_bytes <<<"$w_run") $(value to_child_ms <<<"$w_run")"$'\n'
done
mib() { echo "scale=1; $1 / 1048576" | bc -l; }
ratio() { echo "scale=3; $1 / $2" | bc -l; }

printf '\nUnpack benchmark: %s files, %s MB of records, %s MB packed (%.2f : 1), %s runs, %s threads\n\n' \
  "$files" "$(echo "scale=1; $stream_bytes / 1000000" | bc)" "$(echo "scale=1; $pack_bytes / 1000000" | bc)" \
  "$(ratio "$stream_bytes" "$pack_bytes")" "$runs" "$threads"
printf '| %-44s | %14s | %-34s |\n' "measure" "value" "target"
printf '|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..46})" "$(printf -- '-%.0s' {1..16})" "$(printf -- '-%.0s' {1..36})"
row() { printf '| %-44s | %14s | %-34s |\n' "$1" "$2" "$3"; }
met() { if [ "$(echo "$1" | bc -l)" -eq 1 ]; then echo yes; else echo no; fi; }
row "packer, defaults (jobs of 16 MiB): time (s)" "$(printf %.2f "$pack_s")" ""
row "packer in one job (-B 512M): time (s)" "$(printf %.2f "$one_job_s")" ""
row "zstd CLI -19, wlog 25, -T$threads: time (s)" "$(printf %.2f "$cli_s")" ""
speedup=$(ratio "$one_job_s" "$pack_s")
row "packer one job time / defaults time" "$speedup" ">= 4: $(met "$speedup >= 4")"
growth=$(ratio "$pack_bytes" "$one_job_bytes")
row "packer defaults size / one job size" "$growth" "<= 1.01: $(met "$growth <= 1.01")"
row "packer time / zstd CLI time" "$(ratio "$pack_s" "$cli_s")" ""
row "packer size / zstd CLI size" "$(ratio "$pack_bytes" "$cli_bytes")" ""
row "launcher: start to child start (ms, median)" "$to_child" ""
row "launcher: start to end (ms, median)" "$to_end" ""
row "  launcher start to its per-run folder (ms)" "$(value to_folder_ms <<<"$launcher")" ""
row "  unpacking: folder to last file written (ms)" "$(value unpacking_ms <<<"$launcher")" ""
row "  last file written to child start (ms)" "$(value last_file_to_child_ms <<<"$launcher")" ""
row "unpacked (MB/s, to child start)" "$(echo "scale=1; $stream_bytes / 1000 / $to_child" | bc -l)" ""
row "floor: decode the frame (ms, median)" "$decode" ""
row "floor: write the files, 32 KiB chunks (ms)" "$write" ""
row "floor: show the splash (ms, median)" "$splash_floor" ""
row "tiny payload: start to child start (ms)" "$tiny_child" ""
row "bare child: start to child start (ms)" "$direct_child" ""
big_target=$(echo "1.10 * ($decode + $write) + $direct_child" | bc -l)
row "start to child / (1.10 x floors + bare child)" "$(ratio "$to_child" "$big_target")" "<= 1: $(met "$to_child <= $big_target")"
slower=$(echo "if ($decode > $write) $decode else $write" | bc -l)
pipe_target=$(echo "1.2 * ($slower + $direct_child)" | bc -l)
row "start to child / 1.2 x (max floor + bare child)" "$(ratio "$to_child" "$pipe_target")" "<= 1: $(met "$to_child <= $pipe_target")"
own=$(echo "$to_child - $tiny_child" | bc -l)
row "own unpack cost: big - tiny start to child (ms)" "$(printf %.1f "$own")" ""
row "own unpack cost / (decode + write floors)" "$(ratio "$own" "$(echo "$decode + $write" | bc -l)")" ""
tiny_target=$(echo "1.15 * ($direct_child + $splash_floor)" | bc -l)
row "tiny / (1.15 x (bare child + splash floor))" "$(ratio "$tiny_child" "$tiny_target")" "<= 1: $(met "$tiny_child <= $tiny_target")"
tiny_bare=$(ratio "$tiny_child" "$direct_child")
row "tiny / bare child start" "$tiny_bare" "<= 2.5: $(met "$tiny_bare <= 2.5")"
row "launcher peak private memory (MiB)" "$(mib "$peak")" "<= $(mib $((window + 8 * 1048576))) (window + 8 MiB): $(met "$peak <= $((window + 8 * 1048576))")"
row "  peak at the default window (MiB)" "$(mib "$peak")" "<= 48: $(met "$peak <= $((48 * 1048576))")"
# Where the peak goes: the decoder's own buffers, and what a bare process
# (the bare child: kernel32 and the C runtime only) already holds under Wine.
row "  of it, the decoder: window + (KiB)" "$(echo "scale=1; ($decoder - $window) / 1024" | bc -l)" ""
row "  of it, the rest of the process (MiB)" "$(mib $((peak - decoder)))" ""
row "  a bare process's peak (MiB)" "$(mib "$bare_peak")" ""
median_of() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
without_bar=$(median_of "${bar_plain[@]}") with_bar=$(median_of "${bar_progress[@]}")
row "splash bar: start to child without / with (ms)" "$without_bar / $with_bar" "with / without: $(ratio "$with_bar" "$without_bar")"
row "cached mode, cold: start to child (ms)" "$cold_child" ""
row "cached mode, warm: start to child (ms)" "$warm_child" ""
cold_ratio=$(ratio "$cold_child" "$to_child")
row "cached cold / per-run start to child" "$cold_ratio" "<= 1.05: $(met "$cold_ratio <= 1.05")"
warm_target=$(echo "1.2 * ($direct_child + $splash_floor)" | bc -l)
row "cached warm / (1.2 x (bare child + splash floor))" "$(ratio "$warm_child" "$warm_target")" "<= 1: $(met "$warm_child <= $warm_target")"
warm_bare=$(ratio "$warm_child" "$direct_child")
row "cached warm / bare child start" "$warm_bare" "<= 2.5: $(met "$warm_bare <= 2.5")"
check=$(value check_ms <<<"$warm")
row "  warm start's check of $(value check_files <<<"$warm") files (ms)" "$check" "<= 5: $(met "$check <= 5")"

end_row() {
  row "end: child exit to launcher exit, $1 (ms)" "$(value exit_after_child_ms <<<"$2") / $(value exit_after_child_p95_ms <<<"$2")" "median / p95"
}
end_row "window child, per-run" "$ends_window"
end_row "console child, per-run" "$ends_console"
end_row "window child, warm" "$ends_warm_window"
end_row "console child, warm" "$ends_warm_console"
helper_end=$(value exit_after_child_ms <<<"$ends_helper")
row "end: child exit to launcher exit, child leaving a helper (ms)" \
  "$helper_end / $(value exit_after_child_p95_ms <<<"$ends_helper")" "median / p95; <= 100: $(met "$helper_end <= 100")"
end_row "bare console child leaving a helper" "$ends_helper_bare"
# Files and bytes each start writes, and what Windows would add for them.
spread() {  # "min / median / max" of a run's to_child_ms_each
  value to_child_ms_each <<<"$1" | tr ' ' '\n' | sort -n | awk 'NF {v[n++] = $1} END {
    printf "%.0f / %.0f / %.0f", v[0], (n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2), v[n - 1] }'
}
estimate() { echo "$1 + 7 * $2" | bc -l | xargs printf %.0f; }
printf '\nWhat each start writes (files and bytes counted on the file system after the run; a linked file,\n'
printf 'with two names, is not written). The Windows estimate is a model, not a measurement: the time\n'
printf 'measured here plus 7 ms for each file written, the published cost of a scanner'"'"'s first look at\n'
printf 'a new program file (counting every file is the pessimistic side).\n\n'
printf '| %-26s | %-22s | %13s | %14s | %12s | %-30s |\n' "start" "to child (ms) min/med/max" "files written" "bytes written" "Windows est." "target"
printf '|%s|%s|%s|%s|%s|%s|\n' "----------------------------" "------------------------" "---------------" "----------------" "--------------" "--------------------------------"
wrow() { printf '| %-26s | %-22s | %13s | %14s | %12s | %-30s |\n' "$@"; }
cold_files=$(value files_written <<<"$cold") cold_bytes=$(value bytes_written <<<"$cold")
upgrade_files=$(value files_written <<<"$upgrade") upgrade_child=$(value to_child_ms <<<"$upgrade")
many_child=$(value to_child_ms <<<"$many") unpackings=$(value unpackings <<<"$many")
many_files=$(echo "$unpackings * $cold_files" | bc -l | xargs printf %.0f)
wrow "per-run" "$(spread "$launcher")" "$files" "$stream_bytes" "$(estimate "$to_child" "$files")" ""
wrow "cached, cold" "$(spread "$cold")" "$cold_files" "$cold_bytes" "$(estimate "$cold_child" "$cold_files")" \
  "/ per-run <= 1.05: $(met "$cold_child <= 1.05 * $to_child")"
wrow "cached, warm" "$(spread "$warm")" "0" "0" "$warm_child" ""
upgrade_ratio=$(ratio "$upgrade_child" "$cold_child")
wrow "upgrade 1.1.4 -> 1.1.5" "$(spread "$upgrade")" "$upgrade_files" "$(value bytes_written <<<"$upgrade")" \
  "$(estimate "$upgrade_child" "$upgrade_files")" "/ cold $upgrade_ratio <= 0.6: $(met "$upgrade_ratio <= 0.6")"
wrow "  files linked, not written" "" "$(value files_linked <<<"$upgrade")" "" "" \
  "written <= 1 DLL + record: $(met "$upgrade_files <= 2")"
wrow "  floor: hash 1.1.4's files, 1 thread" "$(value hash_floor_ms <<<"$upgrade")" "" "" "" \
  "what the upgrade reads before it links"
many_ratio=$(ratio "$many_child" "$cold_child")
wrow "8 cold starts at once" "$(spread "$many")" "$many_files in all" "" "$(estimate "$many_child" "$many_files")" \
  "/ cold $many_ratio <= 1.5: $(met "$many_ratio <= 1.5")"
wrow "  copies unpacked a round" "" "$unpackings" "" "" "one: $(met "$unpackings == 1")"
echo

flushed=$(value write_flushed_floor_ms <<<"$floors")
row "write floor with each file flushed (ms)" "$flushed" ""
row "  the flush's cost (cached copies only, ms)" "$(printf %.1f "$(echo "$flushed - $write" | bc -l)")" ""

printf '\nThe window (packer --window-log), same folder and level:\n\n'
printf '| %-10s | %14s | %10s | %16s | %16s | %14s |\n' "window log" "size (bytes)" "vs 27" "decode floor (ms)" "peak (MiB)" "to child (ms)"
printf '|%s|%s|%s|%s|%s|%s|\n' "------------" "----------------" "------------" "------------------" "------------------" "----------------"
largest=$(awk '$1 == 27 {print $2}' <<<"$curve")
while read -r wlog bytes decode_ms peak_bytes child_ms; do
  [ -n "$wlog" ] || continue
  printf '| %-10s | %14s | %+9.2f%% | %16s | %16s | %14s |\n' "$wlog" "$bytes" \
    "$(echo "100 * ($bytes - $largest) / $largest" | bc -l)" "$decode_ms" "$(mib "$peak_bytes")" "$child_ms"
done <<<"$curve"

# Independent frames against one frame, in the same run: start to child
# alternating, the decode-and-write floor by threads, memory, the upgrade.
one_frame=() in_frames=()
for _ in $(seq $((runs * 2))); do
  one_frame+=("$(driver run "$(to_windows "$work/bench.exe")" 1 | value to_child_ms)")
  in_frames+=("$(driver run "$(to_windows "$work/frames.exe")" 1 | value to_child_ms)")
done
one_child=$(median_of "${one_frame[@]}") frames_child=$(median_of "${in_frames[@]}")
frames_run=$(driver run "$(to_windows "$work/frames.exe")" "$runs")
frames_peak=$(value peak_private_bytes <<<"$frames_run")
frames_upgrade=$(driver run-upgrade "$(to_windows "$work/cached_frames.exe")" "$(to_windows "$work/cached_frames-1.1.5.exe")" "$runs")
frames_upgrade_child=$(value to_child_ms <<<"$frames_upgrade")
frames_cold=$(driver run "$(to_windows "$work/cached_frames.exe")" "$runs")
printf '\nIndependent frames (the default) against one frame (--solid), same folder and level:\n\n'
printf '| %-44s | %14s | %-34s |\n' "measure" "value" "target"
printf '|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..46})" "$(printf -- '-%.0s' {1..16})" "$(printf -- '-%.0s' {1..36})"
row "packer, frames: time (s)" "$(printf %.2f "$frames_pack_s")" ""
row "start to child: one frame / frames (ms)" "$one_child / $frames_child" ""
start_ratio=$(ratio "$frames_child" "$one_child")
row "start to child, frames / one frame" "$start_ratio" "<= 0.65: $(met "$start_ratio <= 0.65")"
size_ratio=$(ratio "$frames_bytes" "$pack_bytes")
row "payload: frames / one frame ($frames_bytes B)" "$size_ratio" "<= 1.10: $(met "$size_ratio <= 1.10")"
row "launcher peak private memory, frames (MiB)" "$(mib "$frames_peak")" "<= 48: $(met "$frames_peak <= $((48 * 1048576))")"
for t in 1 2 4 8 "$threads"; do
  floor=$(driver frames-floor "$(to_windows "$work/frames.exe")" "$t" "$runs")
  row "floor: decode and write, $t threads (ms)" "$(value decode_write_ms <<<"$floor")" "one frame: $decode + $write"
done
row "upgrade of one DLL: one frame / frames (ms)" "$upgrade_child / $frames_upgrade_child" ""
upgrade_bare=$(ratio "$frames_upgrade_child" "$direct_child")
row "upgrade, frames / bare child start" "$upgrade_bare" "<= 2.3: $(met "$upgrade_bare <= 2.3")"
row "  files written by the upgrade, frames" "$(value files_written <<<"$frames_upgrade")" ""
row "cached cold start: one frame / frames (ms)" "$cold_child / $(value to_child_ms <<<"$frames_cold")" ""
printf '\nPayload size by group (--frame-size; window = group unless given):\n\n'
printf '| %-12s | %14s | %12s |\n' "group" "size (bytes)" "/ one frame"
printf '|%s|%s|%s|\n' "--------------" "----------------" "--------------"
printf '| %-12s | %14s | %12s |\n' "8M/w22 (default)" "$frames_bytes" "$size_ratio"
while read -r group bytes; do
  [ -n "$group" ] || continue
  printf '| %-12s | %14s | %12s |\n' "$group" "$bytes" "$(ratio "$bytes" "$pack_bytes")"
done <<<"$group_sizes"

# The start's parts for the last run, as a picture, in the build folder
# (the README shows a copy of one run's, bench/start_parts.png, made by hand).
mkdir -p "$build_dir/bench-results"
plot=$build_dir/bench-results/start_parts.png
to_folder=$(value to_folder_ms <<<"$launcher") unpacking=$(value unpacking_ms <<<"$launcher")
to_child_part=$(value last_file_to_child_ms <<<"$launcher")
cat >"$work/parts.dat" <<DATA
"big payload" $to_folder $unpacking $to_child_part
"floors" 0 $slower $direct_child
DATA
gnuplot <<PLOT
set terminal pngcairo size 900,360 font "Liberation Sans,11"
set output "$plot"
set title "Start to child, per-run mode ($files files, window log 25, median of $runs runs)"
set style data histograms
set style histogram rowstacked
set style fill solid 0.85 border -1
set boxwidth 0.6
set key outside right
set yrange [*:*]
set xtics nomirror
set grid ytics
set ylabel "ms"
plot "$work/parts.dat" using 2:xtic(1) title "to the per-run folder (or: none)", '' using 3 title "unpacking (floor: slower of decode, write)", '' using 4 title "to the child (floor: bare child start)"
PLOT
echo
echo "plot of the start's parts: $plot (for the README: cp it to bench/start_parts.png)"
