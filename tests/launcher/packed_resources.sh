#!/usr/bin/env bash
# packed_resources.sh PACKED WINDRES MADE_UP WORK_DIR: reads the resources
# back with icoutils' wrestool. PACKED (made by payload-packer build) and
# WINDRES (the same resources through a windres script) must carry the same
# bytes for the icons, their group, the version block, the manifest and
# resources 27, 28 and 30; MADE_UP's icon, drawn by the packer from a PNG,
# must read back as an icon of six sizes in 32 bits.
set -euo pipefail
packed=$1 windres=$2 made_up=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
extract() { wrestool -x --raw --type="$2" --name="$3" -o "$4" "$1"; }
compared=0
for resource in 3:1 3:2 3:3 3:4 3:5 3:6 14:1 16:1 24:1 10:27 10:28 10:30; do
  type=${resource%:*} name=${resource#*:}
  extract "$packed" "$type" "$name" "$work/packed"
  extract "$windres" "$type" "$name" "$work/windres"
  [ -s "$work/packed" ] || { echo "no resource $type/$name in $packed" >&2; exit 1; }
  cmp "$work/packed" "$work/windres" || { echo "resource $type/$name differs from windres'" >&2; exit 1; }
  compared=$((compared + 1))
done
echo "$compared resources equal windres' byte for byte"

wrestool -x --type=14 --name=1 -o "$work/made_up.ico" "$made_up"
icotool -l "$work/made_up.ico" | tee "$work/sizes.txt"
for size in 256 128 64 48 32 16; do
  grep -q -- "--width=$size --height=$size --bit-depth=32" "$work/sizes.txt" ||
    { echo "the icon drawn from a PNG has no $size x $size image in 32 bits" >&2; exit 1; }
done
[ "$(wc -l <"$work/sizes.txt")" -eq 6 ] || { echo "the icon drawn from a PNG has other than six images" >&2; exit 1; }
icotool -x -o "$work" "$work/made_up.ico"
echo "the icon drawn from a PNG reads back in its six sizes"
rm -rf "$work"
