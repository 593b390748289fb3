#!/usr/bin/env bash
# The group-size benchmark: prints a table (it is not a test).
#   bench/groups.sh [RUNS]     (default: 5 runs)
# Packs the unpack benchmark's application (132 files, about 150 MB) at the
# packer's default level in one frame (--solid) and in independent frames
# of 1, 2, 4, 8 and 16 MiB of records, each with a window of its group's
# size (zstd keeps a smaller frame's window to the frame), and at the
# defaults (8 MiB groups, 4 MiB windows); then starts each launcher, one
# start of each in turn so that a busy moment weighs on all alike: start
# to child and the launcher's peak private memory, the payload's size
# against one frame's, and the packer's time. Figures are min / median /
# max over the runs; the load average is read as the runs begin. The
# packing runs at nice 10 (the machine is shared; the launcher runs are
# not niced).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}

. "$repo/bench/prepare.sh"

fresh_work groups-work
mkdir -p "$work/cwd"
trap 'rm -rf "$work"; end_session' EXIT
make_bench_app
driver() { "$build_dir/windows/wine-run" "$build_dir/windows/bench/bench_driver.exe" "$@"; }
to_windows() { echo "Z:$1" | tr / '\\'; }
value() { sed -n "s/^$1 //p" | tr -d '\r'; }
spread() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {printf "%.1f / %.1f / %.1f", v[1], v[int((NR+1)/2)], v[NR]}'; }
median() { spread "$@" | awk -F' / ' '{print $2}'; }

# name, then the packer's options: the groups tried.
variants=(
  "one frame (--solid), 32 MiB window|--solid"
  "1 MiB, 1 MiB window|--frame-size 1M --window-log 20"
  "2 MiB, 2 MiB window|--frame-size 2M --window-log 21"
  "4 MiB, 4 MiB window|--frame-size 4M --window-log 22"
  "8 MiB, 8 MiB window|--frame-size 8M --window-log 23"
  "16 MiB, 16 MiB window|--frame-size 16M --window-log 24"
  "16 MiB, 4 MiB window|--frame-size 16M"
  "8 MiB, 4 MiB window (default)|"
)
names=() bytes=() pack_s=()
for i in "${!variants[@]}"; do
  names+=("${variants[i]%%|*}")
  read -r -a options <<<"${variants[i]#*|}"
  echo "groups: packing ${names[i]}" >&2
  # The payload's size from the summary line, the time from time(1).
  /usr/bin/time -f "%e" nice -n 10 "$build_dir/payload-packer" build "$app" Quillark.exe -o "$work/v$i.exe" -f \
    "${options[@]}" 2>"$work/pack.txt" >/dev/null
  pack_s+=("$(tail -1 "$work/pack.txt")")
  bytes+=("$(sed -n 's/.*, payload \([0-9]*\) bytes.*/\1/p' "$work/pack.txt")")
done

load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "groups: the launcher's runs (load $load)" >&2
declare -A child peak
for ((r = 0; r < runs; ++r)); do
  for i in "${!variants[@]}"; do
    (cd "$work/cwd" && driver run "$(to_windows "$work/v$i.exe")" 1) >"$work/run.txt"
    child[$i]+=" $(value to_child_ms_each <"$work/run.txt")"
    this_peak=$(value peak_private_bytes <"$work/run.txt")
    peak[$i]=$(( this_peak > ${peak[$i]:-0} ? this_peak : ${peak[$i]:-0} ))
  done
done

mkdir -p "$build_dir/bench-results"
{
  printf '\nPayload by group size: %s files, level 19, %s runs of each in turn, load %s (1, 5, 15 min)\n\n' \
    "$(find "$app" -type f | wc -l)" "$runs" "$load"
  echo "| group, window | payload bytes | / one frame | start to child ms, min / median / max | / one frame (median) | launcher peak private MiB (<= 48) | packer time (s) |"
  echo "|---|---|---|---|---|---|---|"
  read -r -a solid_child <<<"${child[0]}"
  for i in "${!variants[@]}"; do
    read -r -a each <<<"${child[$i]}"
    peak_mib=$(echo "scale=1; ${peak[$i]} / 1048576" | bc -l)
    printf '| %s | %s | %.3f | %s | %.2f | %s (%s) | %s |\n' "${names[i]}" "${bytes[i]}" \
      "$(echo "${bytes[i]} / ${bytes[0]}" | bc -l)" "$(spread "${each[@]}")" \
      "$(echo "$(median "${each[@]}") / $(median "${solid_child[@]}")" | bc -l)" \
      "$peak_mib" "$( [ "$(echo "$peak_mib <= 48" | bc -l)" -eq 1 ] && echo yes || echo no)" "${pack_s[i]}"
  done
} | tee "$build_dir/bench-results/groups.md"
