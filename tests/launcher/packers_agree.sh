#!/usr/bin/env bash
# packers_agree.sh WINE_RUN LINUX_PACKER WINDOWS_PACKER APP_DIR ICON_PNG SPLASH WORK_DIR:
# builds one launcher with the packer for Linux and one with payload-packer.exe
# under Wine, from the same folder and options, under the same name (an icon drawn from a PNG, a
# splash, cached mode, a frame of several jobs, names beyond ASCII, fixed
# arguments and a variable for the child, files left out), and fails unless
# the two files are the same bytes.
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
# Exclusions by a folder's bare name, with Windows separators and in another
# letter case (beyond ASCII too): both packers fold case alike.
options=(--product "Zéphyr Nötes" --company "Brightwell Labs" --version 2.3.0 --copyright "(c) 2026"
         --target-template '{CACHE_DIR}\{COMPANY}\{PRODUCT}\{VERSION}' --level 9 -B 512K -q
         --arg '{APP_DIR}\lïb\main.js' --arg '--flag=a "b"' --arg '' --env 'ZEPHYR_HOME={APP_DIR}'
         --exclude DOCS --exclude 'a\b\*.TXT' --exclude 'RÉSUMÉ.txt')
windows() { echo "Z:$1" | tr / '\\'; }
"$linux_packer" build "$app_dir" chïld.exe -o "$work/linux/zephyr.exe" --icon "$icon" --splash "$splash" "${options[@]}"
(cd "$work/cwd" && LC_ALL=C.UTF-8 "$wine_run" "$windows_packer" build "$(windows "$app_dir")" chïld.exe -o "$(windows "$work/windows/zephyr.exe")" \
   --icon "$(windows "$icon")" --splash "$(windows "$splash")" "${options[@]}")
if ! cmp "$work/linux/zephyr.exe" "$work/windows/zephyr.exe"; then
  echo "the two packers wrote different launchers" >&2
  exit 1
fi
echo "both packers wrote the same $(stat -c %s "$work/linux/zephyr.exe") bytes: $(sha256sum <"$work/linux/zephyr.exe" | cut -c1-16)…"
"$linux_packer" list "$work/linux/zephyr.exe" >"$work/list.txt"
if grep -E 'docs|sibling|résumé' "$work/list.txt"; then echo "an excluded file was packed" >&2; exit 1; fi
grep -q 'deep.txt' "$work/list.txt" || { cat "$work/list.txt" >&2; echo "a file no pattern names was left out" >&2; exit 1; }

# A team's manifest and the splash's bar: both packers read the manifest
# alike (the same expat), take the same one and refuse the same one.
manifest() {  # manifest FILE DPI_SETTING
  cat >"$1" <<MANIFEST
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <assemblyIdentity type="win32" name="Brightwell.Zephyr" version="2.3.0.7" processorArchitecture="amd64"/>
  <dependency><dependentAssembly>
    <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0"
                      processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>
  </dependentAssembly></dependency>
  <application xmlns="urn:schemas-microsoft-com:asm.v3"><windowsSettings>
    <longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>$2
  </windowsSettings></application>
</assembly>
MANIFEST
}
manifest "$work/team.manifest" ""
manifest "$work/aware.manifest" '<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>'
for name in team aware; do
  rm -f "$work/linux/team.exe" "$work/windows/team.exe"
  linux_status=0 windows_status=0
  "$linux_packer" build "$app_dir" chïld.exe -o "$work/linux/team.exe" --splash "$splash" --splash-progress \
    --manifest "$work/$name.manifest" -q 2>"$work/linux.err" || linux_status=$?
  (cd "$work/cwd" && LC_ALL=C.UTF-8 "$wine_run" "$windows_packer" build "$(windows "$app_dir")" chïld.exe \
     -o "$(windows "$work/windows/team.exe")" --splash "$(windows "$splash")" --splash-progress \
     --manifest "$(windows "$work/$name.manifest")" -q) 2>"$work/windows.err" || windows_status=$?
  [ "$linux_status" = "$windows_status" ] ||
    { cat "$work/linux.err" "$work/windows.err" >&2; echo "$name: the packers ended with $linux_status and $windows_status" >&2; exit 1; }
  if [ "$name" = team ]; then
    cmp "$work/linux/team.exe" "$work/windows/team.exe" ||
      { echo "with a team's manifest the two packers wrote different launchers" >&2; exit 1; }
  else
    for side in linux windows; do
      grep -q "it declares DPI awareness" "$work/$side.err" ||
        { cat "$work/$side.err" >&2; echo "the $side packer did not refuse the DPI-aware manifest" >&2; exit 1; }
    done
  fi
done
echo "both packers took the same team's manifest (same bytes) and refused a DPI-aware one"

# The manifest a build writes, printed: the same bytes from both (no line
# end of the console's own on Windows), so --manifest takes either back.
"$linux_packer" manifest --product "Zéphyr Nötes" --version 2.3 >"$work/linux.manifest"
(cd "$work/cwd" && LC_ALL=C.UTF-8 "$wine_run" "$windows_packer" manifest --product "Zéphyr Nötes" --version 2.3) \
  >"$work/windows.manifest"
cmp "$work/linux.manifest" "$work/windows.manifest" ||
  { echo "the two packers printed different manifests" >&2; exit 1; }
echo "both packers printed the same manifest"

# A payload from a pipe: both read it as it arrives and write the launcher
# of the same payload from a file; both stop at zeros at once.
"$linux_packer" pack "$app_dir" chïld.exe -o "$work/payload.bin" --level 3 -q
"$linux_packer" build --payload "$work/payload.bin" -o "$work/linux/piped.exe" -q
(cd "$work/cwd" && LC_ALL=C.UTF-8 "$wine_run" "$windows_packer" build --payload - -o "$(windows "$work/windows/piped.exe")" -q) \
  <"$work/payload.bin"
cmp "$work/linux/piped.exe" "$work/windows/piped.exe" ||
  { echo "the packer for Windows built another launcher from standard input" >&2; exit 1; }
status=0
head -c 100000000 /dev/zero | (cd "$work/cwd" && "$wine_run" "$windows_packer" build --payload - \
  -o "$(windows "$work/windows/zeros.exe")" -q) 2>"$work/zeros.err" || status=$?
[ "$status" = 1 ] && grep -q 'standard input: not a payload' "$work/zeros.err" ||
  { cat "$work/zeros.err" >&2; echo "the packer for Windows took zeros from a pipe (status $status)" >&2; exit 1; }
echo "both packers built the same launcher from a pipe, and the packer for Windows refused zeros"
rm -rf "$work"
