#!/usr/bin/env bash
# The scale benchmark: prints a table and draws a plot (it is not a test).
#   bench/scale.sh [RUNS] [SIZES_GB...]     (defaults: 3 runs; 0.15 0.6 2.5 5)
# Per size, a generated folder of mixed data (half noise, half text; the
# benchmark's child as its main file) is packed at level 3 (the default 19
# would take the largest sizes' minutes, which this bench is not about);
# then the launcher's start to child and start to end, and its peak private
# memory, against floors measured in the same run: the frame decoded
# natively (zstd -d), the folder copied (cp -r) and a bare child's start;
# and the packer's time and peak memory. Every figure is min / median / max
# over the runs; each ratio is taken run by run. A second table gives the
# cost of the payload's digest: start to child of a launcher whose payload
# is after its image, against the same launcher whose locator names none.
# Needs about 4.5 times the largest size free on the disk; everything is
# removed after each size.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUILLARK_BUILD_DIR:-$repo/build}
runs=${1:-3}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(0.15 0.6 2.5 5)

"$repo/scripts/setup.sh"
"$repo/scripts/build.sh" >"$build_dir/build.log" 2>&1 || { cat "$build_dir/build.log"; exit 1; }
. "$repo/scripts/session.sh"
start_session

work=$build_dir/scale-work
driver() { "$build_dir/windows/wine-run" "$build_dir/windows/bench/bench_driver.exe" "$@"; }
to_windows() { echo "Z:$1" | tr / '\\'; }
value() { sed -n "s/^$1 //p" | tr -d '\r'; }
now() { date +%s.%N; }
ms() { echo "($2 - $1) * 1000" | bc -l; }
# min / median / max of the numbers given.
spread() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {printf "%.1f / %.1f / %.1f", v[1], v[int((NR+1)/2)], v[NR]}'; }

bare_runs=$(driver run "$(to_windows "$build_dir/windows/bench/bench_child.exe")" "$runs")
read -r -a bare <<<"$(value to_child_ms_each <<<"$bare_runs")"

rows=""
digest_rows=""
plot_data=""
for size in "${sizes[@]}"; do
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
  # The packer: its time and its peak resident memory.
  read -r pack_s pack_kib < <(/usr/bin/time -f "%e %M" "$build_dir/payload-packer" build "$work/app" Quillark.exe \
      -o "$work/big.exe" -q -f --level 3 2>&1 >/dev/null | tail -1)
  launcher_bytes=$(stat -c %s "$work/big.exe")
  # The digest's cost: a launcher with its payload after the image (the
  # only layout that hashes), against the same one whose locator names no
  # digest.
  after=$work/big.exe
  if ! grep -qa 'QJXOVERLAY2' "$work/big.exe"; then
    after=$work/after.exe
    "$build_dir/payload-packer" build "$work/app" Quillark.exe -o "$after" -q -f --level 3 --payload-after-image
  fi
  python3 "$repo/bench/without_digest.py" "$after" "$work/no-digest.exe"
  "$build_dir/payload-packer" pack "$work/app" Quillark.exe -o "$work/payload.bin" -q -f --level 3
  # The frames as zstd reads them: the magic cut off (zstd skips the index).
  tail -c +4 "$work/payload.bin" >"$work/frame.zst"
  rm -f "$work/payload.bin"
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
  (cd "$work/cwd" && driver run "$(to_windows "$work/big.exe")" "$runs") >"$work/run.txt"
  read -r -a to_child <<<"$(value to_child_ms_each <"$work/run.txt")"
  read -r -a to_end <<<"$(value to_end_ms_each <"$work/run.txt")"
  peak=$(value peak_private_bytes <"$work/run.txt")
  (cd "$work/cwd" && driver run "$(to_windows "$after")" "$runs") >"$work/run-digest.txt"
  (cd "$work/cwd" && driver run "$(to_windows "$work/no-digest.exe")" "$runs") >"$work/run-no-digest.txt"
  read -r -a with_digest <<<"$(value to_child_ms_each <"$work/run-digest.txt")"
  read -r -a without_digest <<<"$(value to_child_ms_each <"$work/run-no-digest.txt")"
  digest_rows+="| $size GB | $(spread "${with_digest[@]}") | $(spread "${without_digest[@]}") | $(echo "$(spread "${with_digest[@]}" | awk -F' / ' '{print $2}') - $(spread "${without_digest[@]}" | awk -F' / ' '{print $2}')" | bc -l | xargs printf '%+.1f') |"$'\n'
  ratios=()
  for ((r = 0; r < runs; ++r)); do
    slower=$(echo "if (${decode[r]} > ${copy[r]}) ${decode[r]} else ${copy[r]}" | bc -l)
    ratios+=("$(echo "${to_child[r]} / (1.3 * ($slower + ${bare[r]}))" | bc -l)")
  done
  worst=$(printf '%s\n' "${ratios[@]}" | sort -g | tail -1)
  met=$( [ "$(echo "$worst <= 1" | bc -l)" -eq 1 ] && echo yes || echo no)
  peak_mib=$(echo "scale=1; $peak / 1048576" | bc -l)
  pack_mib=$(echo "scale=1; $pack_kib / 1024" | bc -l)
  rows+="| $size GB | $(spread "${to_child[@]}") | $(spread "${to_end[@]}") | $(spread "${decode[@]}") | $(spread "${copy[@]}") | $(spread "${bare[@]}") | $(printf '%s\n' "${ratios[@]}" | sort -g | awk '{v[NR]=$1} END {printf "%.2f / %.2f / %.2f", v[1], v[int((NR+1)/2)], v[NR]}') ($met) | $peak_mib ($( [ "$(echo "$peak_mib <= 48" | bc -l)" -eq 1 ] && echo yes || echo no)) | $pack_s s, $pack_mib ($( [ "$(echo "$pack_mib <= 1024" | bc -l)" -eq 1 ] && echo yes || echo no)) | $launcher_bytes |"$'\n'
  median_child=$(spread "${to_child[@]}" | awk -F' / ' '{print $2}')
  median_end=$(spread "${to_end[@]}" | awk -F' / ' '{print $2}')
  median_decode=$(spread "${decode[@]}" | awk -F' / ' '{print $2}')
  median_copy=$(spread "${copy[@]}" | awk -F' / ' '{print $2}')
  plot_data+="$size $median_child $median_end $median_decode $median_copy"$'\n'
  rm -rf "$work"
done

printf '\nScale benchmark: %s runs per size, level 3, min / median / max (ms unless said)\n\n' "$runs"
echo "| payload | start to child | start to end | floor: decode (zstd -d) | floor: cp -r | floor: bare child start | to child / 1.3 x (max floor + bare), run by run (<= 1) | launcher peak private MiB (<= 48) | packer time, peak MiB (<= 1024) | launcher bytes |"
echo "|---|---|---|---|---|---|---|---|---|---|"
printf '%s' "$rows"

printf '\nThe payload digest (payload after the image): start to child, min / median / max ms\n\n'
echo "| payload | digest checked | no digest named | median cost |"
echo "|---|---|---|---|"
printf '%s' "$digest_rows"

# In the build folder; the README shows a copy of one run's, bench/scale.png, made by hand.
mkdir -p "$build_dir/bench-results"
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
plot "$build_dir/scale.dat" using 1:2 with linespoints title "launcher: start to child", \
     "" using 1:3 with linespoints title "launcher: start to end", \
     "" using 1:4 with linespoints title "floor: decode (zstd -d)", \
     "" using 1:5 with linespoints title "floor: cp -r"
PLOT
echo
echo "plot: $plot (for the README: cp it to bench/scale.png)"
