#!/usr/bin/env bash
# Draws the launcher's splash image: 1280 x 720, 8-bit RGBA, Adam7-interlaced.
# A rounded ink-blue card (opaque) inside a half-transparent glowing rim, with
# fully transparent corners, so the desktop shows through where it should.
# Needs ImageMagick and the URW base35 and DejaVu fonts; the result is
# committed, so builds do not run this.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
W=1280 H=720

# The card: a smooth four-corner blend, lighter where the title stands.
convert -size ${W}x${H} xc: -sparse-color Shepards \
  "0,0 #3d52c4  $W,0 #2b2f86  0,$H #272a72  $W,$H #6a3194  330,260 #4659cc" \
  "$work/card.png"

# Faint ruled lines, as on a manuscript page, fading in from the right.
lines=$(for y in $(seq 130 44 640); do printf 'line 700,%d 1230,%d ' "$y" "$y"; done)
convert -size ${W}x${H} xc:none -fill none -stroke 'rgba(255,255,255,0.13)' -strokewidth 2 -draw "$lines" "$work/lines.png"

# A quill: a curved vane with a central shaft, and a gold spark for the AI.
convert -size ${W}x${H} xc:none \
  -fill '#f6efe0' -stroke none \
  -draw "path 'M 1040,150 C 930,190 860,290 835,430 C 905,380 960,340 990,300 C 975,350 950,395 905,445 C 990,405 1050,320 1075,210 C 1080,185 1065,155 1040,150 Z'" \
  -stroke '#c9bfa6' -strokewidth 5 -fill none \
  -draw "path 'M 1052,172 C 980,250 905,360 812,520'" \
  -stroke '#f2b533' -strokewidth 6 -draw "line 812,520 796,548" \
  -stroke none -fill '#f2b533' \
  -draw "polygon 1120,92 1134,122 1164,136 1134,150 1120,180 1106,150 1076,136 1106,122" \
  -draw "polygon 1178,205 1185,220 1200,227 1185,234 1178,249 1171,234 1156,227 1171,220" \
  "$work/quill.png"

# The words.
convert -size ${W}x${H} xc:none -gravity NorthWest \
  -font P052-Bold -pointsize 148 -fill '#00000060' -annotate +104+218 'Quillark' \
  -fill '#f6efe0' -annotate +98+212 'Quillark' \
  -font URWGothic-Book -pointsize 40 -fill '#dcd6f7' -annotate +104+392 'A Novel Editor with AI capabilities' \
  -fill '#f2b533' -draw 'rectangle 104,458 184,462' \
  -font URWGothic-Demi -pointsize 28 -fill '#f6efe0' -annotate +104+484 'Version 1.1.4' \
  -font URWGothic-Book -pointsize 26 -fill '#b9b2dd' -annotate +104+616 'Korvanta' \
  -font URWGothic-BookOblique -pointsize 24 -fill '#b9b2dd' -gravity NorthEast -annotate +112+618 'Preparing your manuscript ...' \
  "$work/words.png"

# Alpha: opaque card, half-transparent rim, transparent beyond the rim's rounded corners.
convert -size ${W}x${H} xc:black \
  -fill '#808080' -draw "roundrectangle 0,0 $((W-1)),$((H-1)) 84,84" \
  -fill white -draw "roundrectangle 22,22 $((W-23)),$((H-23)) 62,62" \
  "$work/alpha.png"
convert "$work/card.png" "$work/lines.png" -compose Over -composite \
  "$work/quill.png" -compose Over -composite \
  "$work/words.png" -compose Over -composite "$work/inner.png"
# Rim colour where the mask is half, card inside.
convert -size ${W}x${H} xc:'#7d86ff' "$work/inner.png" \
  \( -size ${W}x${H} xc:black -fill white -draw "roundrectangle 22,22 $((W-23)),$((H-23)) 62,62" \) \
  -compose Over -composite "$work/colour.png"
convert "$work/colour.png" "$work/alpha.png" -alpha off -compose CopyOpacity -composite \
  -depth 8 -interlace PNG "PNG32:$here/splash.png"
identify -verbose "$here/splash.png" | grep -E 'Geometry|Interlace|png:IHDR.color_type|png:IHDR.bit_depth' || true
echo "wrote $here/splash.png"
