#!/usr/bin/env bash
# Draws the product icon (an ink-blue tile with a serif Q and a gold nib spark)
# and writes quillark.ico with six images, 256 x 256 down to 16 x 16.
# Needs ImageMagick; the result is committed, so builds do not run this.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 1024x1024 gradient:'#3b4cca-#1a1f5c' \
  \( -size 1024x1024 xc:none -fill white -draw 'roundrectangle 48,48 975,975 200,200' \) \
  -alpha set -compose DstIn -composite -compose Over \
  -fill '#f6efe0' -font DejaVu-Serif-Bold -pointsize 760 -gravity center -annotate +0+20 'Q' \
  -fill '#f2b533' -draw 'polygon 744,150 800,260 910,300 800,340 744,450 688,340 578,300 688,260' \
  "$work/icon-1024.png"

sizes=(256 128 64 48 32 16)
inputs=()
for s in "${sizes[@]}"; do
  convert "$work/icon-1024.png" -filter Lanczos -resize "${s}x${s}" -depth 8 "PNG32:$work/icon-$s.png"
  inputs+=("$work/icon-$s.png")
done
convert "${inputs[@]}" "$here/quillark.ico"
echo "wrote $here/quillark.ico"
