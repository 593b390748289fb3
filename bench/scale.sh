#!/usr/bin/env bash
# The scale benchmark: prints tables and draws a plot (it is not a test).
#   bench/scale.sh [RUNS] [SIZES_GB...]     (defaults: 3 runs; 0.15 0.6 2.5 5)
# Per size, a generated folder of mixed data (half noise, half text; the
# benchmark's child as its main file) is packed at level 3 (the default 19
# would take the largest sizes' minutes, which this bench is not about)
# twice: in the packer's default independent frames and in one frame
# (--solid). The first table is the default payload: the launcher's start
# to child and start to end, and its peak private memory, against floors
# measured in the same run: the frames decoded natively (zstd -d, one
# core), the folder copied (cp -r) and a bare child's start; and the
# packer's time and peak memory. The second sets the two payloads side by
# side, one start of each in turn so that a busy moment weighs on both
# alike: start to child, the launcher's peak private memory, the payload's
# size and the packer's time and memory; and the default frames with the
# splash, whose decoding overlaps the unpacking (start to child, memory). Every figure is min / median / max
# over the runs; each ratio is taken run by run; the load average is read
# as each size's launcher runs begin. A third table gives the cost of the
# payload's digest: start to child of a launcher whose payload is after its
# image, against the same launcher whose locator names none. The packing
# runs at nice 10 (the machine is shared; the launcher runs are not
# niced). Needs about 4 times the largest size free on the disk;
# everything is removed after each size.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(0.15 0.6 2.5 5)

. "$repo/bench/prepare.sh"

work=$build_dir/scale-work
driver() { "$build_dir/windows/wine-run" "$build_dir/windows/bench/bench_driver.exe" "$@"; }
# One driver call in the throwaway current directory, its figures into
# OUTPUT; a failure names the call and its status before the script stops.
run_in_cwd() {  # OUTPUT DRIVER_ARGUMENTS...
  local output=$1 status=0
  shift
  (cd "$work/cwd" && driver "$@") >"$output" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "scale: bench_driver $* ended with status $status after printing:" >&2
    cat "$output" >&2
    exit 1
  fi
}
to_windows() { echo "Z:$1" | tr / '\\'; }
value() { sed -n "s/^$1 //p" | tr -d '\r'; }
now() { date +%s.%N; }
ms() { echo "($2 - $1) * 1000" | bc -l; }
# min / median / max of the numbers given.
spread() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {printf "%.1f / %.1f / %.1f", v[1], v[int((NR+1)/2)], v[NR]}'; }

bare_runs=$(driver run "$(to_windows "$build_dir/windows/bench/bench_child.exe")" "$runs")
read -r -a bare <<<"$(value to_child_ms_each <<<"$bare_runs")"

rows=""
format_rows=""
digest_rows=""
plot_data=""
# The packer at nice 10: PACK_TIME PACK_KIB PAYLOAD_BYTES for `build` with
# the options given (the payload's size from its summary line).
timed_build() {
  /usr/bin/time -f "%e %M" nice -n 10 "$build_dir/payload-packer" build "$work/app" Quillark.exe -f --level 3 "$@" \
    2>"$work/pack.txt" >/dev/null
  echo "$(tail -1 "$work/pack.txt") $(sed -n 's/.*, payload \([0-9]*\) bytes.*/\1/p' "$work/pack.txt")"
}
median() { spread "$@" | awk -F' / ' '{print $2}'; }
# min / median / max of ratios, two decimals.
ratio_spread() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {printf "%.2f / %.2f / %.2f", v[1], v[int((NR+1)/2)], v[NR]}'; }
# "yes" when the bc condition holds.
holds() { [ "$(echo "$1" | bc -l)" -eq 1 ] && echo yes || echo no; }
for size in "${sizes[@]}"; do
  echo "scale: $size GB: packing" >&2
  rm -rf "$work"
  mkdir -p "$work/app/models" "$work/cwd"
  cp "$build_dir/windows/bench/bench_child.exe" "$work/app/Quillark.exe"
  total=$(echo "$size * 1000000000 / 1" | bc)
  parts=$(( (total + 249999999) / 250000000 ))
  part=$(( total / parts ))
  for ((i = 0; i < parts; ++i)); do
    if ((i % 2 == 0)); then
      head -c "$part" /dev/urandom >"$work/app/models/weights$i.bin"
    else
      head -c "$part" < <(yes "the lighthouse keeper trimmed the lamp at dusk $i") >"$work/app/models/notes$i.txt"
    fi
  done
  sync
  # The packer, in frames (its default) and in one frame: its time and its
  # peak resident memory.
  read -r pack_s pack_kib payload_bytes < <(timed_build -o "$work/big.exe")
  read -r solid_pack_s solid_pack_kib solid_bytes < <(timed_build -o "$work/solid.exe" --solid)
  launcher_bytes=$(stat -c %s "$work/big.exe")
  # The default frames as a product ships them, with the 1280 x 720 splash,
  # whose decoding overlaps the unpacking.
  nice -n 10 "$build_dir/payload-packer" build "$work/app" Quillark.exe -o "$work/splash.exe" -q -f --level 3 \
    --splash "$repo/resources/splash.png" 2>/dev/null
  # The digest's cost: a launcher with its payload after the image (the
  # only layout that hashes), against the same one whose locator names no
  # digest.
  after=$work/big.exe
  if ! grep -qa 'QJXOVERLAY2' "$work/big.exe"; then
    after=$work/after.exe
    nice -n 10 "$build_dir/payload-packer" build "$work/app" Quillark.exe -o "$after" -q -f --level 3 --payload-after-image
  fi
  python3 "$repo/bench/without_digest.py" "$after" "$work/no-digest.exe"
  # The frames as zstd reads them: the magic cut off (zstd skips the index).
  nice -n 10 "$build_dir/payload-packer" pack "$work/app" Quillark.exe -o - -q --level 3 | tail -c +4 >"$work/frame.zst"
  decode=() copy=()
  for ((r = 0; r < runs; ++r)); do
    t0=$(now)
    zstd -q -d -c "$work/frame.zst" >/dev/null
    t1=$(now)
    decode+=("$(ms "$t0" "$t1")")
    t0=$(now)
    cp -r "$work/app" "$work/copy"
    t1=$(now)
    copy+=("$(ms "$t0" "$t1")")
    rm -rf "$work/copy"
  done
  rm -f "$work/frame.zst"
  rm -rf "$work/app"
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "scale: $size GB: the launcher's runs (load $load)" >&2
  # One start of each payload in turn; each driver call starts its program
  # once more first, uncounted, so that its image is in the file cache.
  to_child=() to_end=() solid_child=() splash_child=() peak=0 solid_peak=0 splash_peak=0
  for ((r = 0; r < runs; ++r)); do
    run_in_cwd "$work/run.txt" run "$(to_windows "$work/solid.exe")" 1
    solid_child+=("$(value to_child_ms_each <"$work/run.txt")")
    solid_peak=$(( $(value peak_private_bytes <"$work/run.txt") > solid_peak ? $(value peak_private_bytes <"$work/run.txt") : solid_peak ))
    run_in_cwd "$work/run.txt" run "$(to_windows "$work/big.exe")" 1
    to_child+=("$(value to_child_ms_each <"$work/run.txt")")
    to_end+=("$(value to_end_ms_each <"$work/run.txt")")
    peak=$(( $(value peak_private_bytes <"$work/run.txt") > peak ? $(value peak_private_bytes <"$work/run.txt") : peak ))
    run_in_cwd "$work/run.txt" run "$(to_windows "$work/splash.exe")" 1
    splash_child+=("$(value to_child_ms_each <"$work/run.txt")")
    splash_peak=$(( $(value peak_private_bytes <"$work/run.txt") > splash_peak ? $(value peak_private_bytes <"$work/run.txt") : splash_peak ))
  done
  rm -f "$work/solid.exe" "$work/splash.exe"
  run_in_cwd "$work/run-digest.txt" run "$(to_windows "$after")" "$runs"
  run_in_cwd "$work/run-no-digest.txt" run "$(to_windows "$work/no-digest.exe")" "$runs"
  read -r -a with_digest <<<"$(value to_child_ms_each <"$work/run-digest.txt")"
  read -r -a without_digest <<<"$(value to_child_ms_each <"$work/run-no-digest.txt")"
  digest_rows+="| $size GB | $(spread "${with_digest[@]}") | $(spread "${without_digest[@]}") | $(echo "$(median "${with_digest[@]}") - $(median "${without_digest[@]}")" | bc -l | xargs printf '%+.1f') |"$'\n'
  ratios=() start_ratios=()
  for ((r = 0; r < runs; ++r)); do
    slower=$(echo "if (${decode[r]} > ${copy[r]}) ${decode[r]} else ${copy[r]}" | bc -l)
    ratios+=("$(echo "${to_child[r]} / (1.3 * ($slower + ${bare[r]}))" | bc -l)")
    start_ratios+=("$(echo "${to_child[r]} / ${solid_child[r]}" | bc -l)")
  done
  worst=$(printf '%s\n' "${ratios[@]}" | sort -g | tail -1)
  worst_start=$(printf '%s\n' "${start_ratios[@]}" | sort -g | tail -1)
  peak_mib=$(echo "scale=1; $peak / 1048576" | bc -l)
  solid_peak_mib=$(echo "scale=1; $solid_peak / 1048576" | bc -l)
  splash_peak_mib=$(echo "scale=1; $splash_peak / 1048576" | bc -l)
  pack_mib=$(echo "scale=1; $pack_kib / 1024" | bc -l)
  solid_pack_mib=$(echo "scale=1; $solid_pack_kib / 1024" | bc -l)
  size_ratio=$(echo "scale=3; $payload_bytes / $solid_bytes" | bc -l)
  rows+="| $size GB | $(spread "${to_child[@]}") | $(spread "${to_end[@]}") | $(spread "${decode[@]}") | $(spread "${copy[@]}") | $(spread "${bare[@]}") | $(ratio_spread "${ratios[@]}") ($(holds "$worst <= 1")) | $peak_mib ($(holds "$peak_mib <= 48")) | $pack_s s, $pack_mib ($(holds "$pack_mib <= 1024")) | $launcher_bytes |"$'\n'
  format_rows+="| $size GB | $load | $(spread "${solid_child[@]}") | $(spread "${to_child[@]}") | $(ratio_spread "${start_ratios[@]}") ($(holds "$worst_start <= 0.65")) | $solid_peak_mib / $peak_mib ($(holds "$peak_mib <= 48")) | $solid_bytes / $payload_bytes | $size_ratio ($(holds "$size_ratio <= 1.10")) | $solid_pack_s s, $solid_pack_mib / $pack_s s, $pack_mib | $(spread "${splash_child[@]}"); $splash_peak_mib ($(holds "$splash_peak_mib <= 48")) |"$'\n'
  plot_data+="$size $(median "${to_child[@]}") $(median "${to_end[@]}") $(median "${decode[@]}") $(median "${copy[@]}") $(median "${solid_child[@]}")"$'\n'
  rm -rf "$work"
done

# The tables on standard output and in the build folder.
mkdir -p "$build_dir/bench-results"
{
printf '\nScale benchmark: %s runs per size, level 3, the default frames, min / median / max (ms unless said)\n\n' "$runs"
echo "| payload | start to child | start to end | floor: decode (zstd -d) | floor: cp -r | floor: bare child start | to child / 1.3 x (max floor + bare), run by run (<= 1) | launcher peak private MiB (<= 48) | packer time, peak MiB (<= 1024) | launcher bytes |"
echo "|---|---|---|---|---|---|---|---|---|---|"
printf '%s' "$rows"

printf '\nOne frame (--solid) against the default frames, one start of each in turn, min / median / max ms\n\n'
echo "| payload | load (1, 5, 15 min) | start to child: one frame | start to child: frames | frames / one frame, run by run (<= 0.65) | launcher peak private MiB: one frame / frames (frames <= 48) | payload bytes: one frame / frames | frames / one frame (<= 1.10) | packer time, peak MiB: one frame / frames | frames with the splash: start to child; launcher peak private MiB (<= 48) |"
echo "|---|---|---|---|---|---|---|---|---|---|"
printf '%s' "$format_rows"

printf '\nThe payload digest (payload after the image): start to child, min / median / max ms\n\n'
echo "| payload | digest checked | no digest named | median cost |"
echo "|---|---|---|---|"
printf '%s' "$digest_rows"
} | tee "$build_dir/bench-results/scale.md"

# In the build folder; the README shows a copy of one run's, bench/scale.png, made by hand.
plot=$build_dir/bench-results/scale.png
printf '%s' "$plot_data" >"$build_dir/scale.dat"
gnuplot <<PLOT
set terminal pngcairo size 900,500 font "Liberation Sans,11"
set output "$plot"
set title "Cost against size (medians of $runs runs, level 3)"
set logscale xy
set xlabel "payload (GB)"
set ylabel "ms"
set key left top
set grid
plot "$build_dir/scale.dat" using 1:2 with linespoints title "launcher: start to child (frames)", \
     "" using 1:6 with linespoints title "launcher: start to child (one frame)", \
     "" using 1:3 with linespoints title "launcher: start to end (frames)", \
     "" using 1:4 with linespoints title "floor: decode (zstd -d)", \
     "" using 1:5 with linespoints title "floor: cp -r"
PLOT
echo
echo "plot: $plot (for the README: cp it to bench/scale.png)"
