#!/usr/bin/env bash
# packers_agree.sh WINE_RUN LINUX_PACKER WINDOWS_PACKER APP_DIR ICON_PNG SPLASH WORK_DIR:
# builds one launcher with the packer for Linux and one with payload-packer.exe
# under Wine, from the same folder and options, under the same name (an icon drawn from a PNG, a
# splash, cached mode, a frame of several jobs, names beyond ASCII), and
# fails unless the two files are the same bytes.
set -euo pipefail
wine_run=$1 linux_packer=$2 windows_packer=$3 app_dir=$4 icon=$5 splash=$6 work=$7
rm -rf "$work"
mkdir -p "$work/cwd" "$work/linux" "$work/windows"
# The folder under a name, and with a main file, beyond ASCII: the Windows
# packer takes its arguments in UTF-16, which Wine makes from this locale's
# bytes: a UTF-8 one, whatever the caller's.
cp -r "$app_dir" "$work/Ünïcodé app"
mv "$work/Ünïcodé app/child.exe" "$work/Ünïcodé app/chïld.exe"
app_dir="$work/Ünïcodé app"
options=(--product "Zéphyr Nötes" --company "Brightwell Labs" --version 2.3.0.7 --copyright "(c) 2026"
         --target-template '{CACHE_DIR}\{COMPANY}\{PRODUCT}\{VERSION}' --level 9 -B 512K -q)
windows() { echo "Z:$1" | tr / '\\'; }
"$linux_packer" build "$app_dir" chïld.exe -o "$work/linux/zephyr.exe" --icon "$icon" --splash "$splash" "${options[@]}"
(cd "$work/cwd" && LC_ALL=C.UTF-8 "$wine_run" "$windows_packer" build "$(windows "$app_dir")" chïld.exe -o "$(windows "$work/windows/zephyr.exe")" \
   --icon "$(windows "$icon")" --splash "$(windows "$splash")" "${options[@]}")
if ! cmp "$work/linux/zephyr.exe" "$work/windows/zephyr.exe"; then
  echo "the two packers wrote different launchers" >&2
  exit 1
fi
echo "both packers wrote the same $(stat -c %s "$work/linux/zephyr.exe") bytes: $(sha256sum <"$work/linux/zephyr.exe" | cut -c1-16)…"
rm -rf "$work"
