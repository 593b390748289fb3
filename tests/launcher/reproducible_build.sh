#!/usr/bin/env bash
# reproducible_build.sh SOURCE_DIR WORK_DIR PACKER SETUP_DIR APP_DIR: builds
# the launcher template twice, in two build folders of different names, then
# packs APP_DIR (main file child.exe) into a launcher from each, and fails
# unless the two templates and the two launchers are byte for byte the same.
set -euo pipefail
source_dir=$1 work=$2 packer=$3 setup_dir=$4 app_dir=$5
rm -rf "$work"
mkdir -p "$work"
for build in first "second build"; do
  cmake -S "$source_dir" -B "$work/$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" -DQUILLARK_WINDOWS_PART=template \
        -DQUILLARK_SETUP_DIR="$setup_dir" >/dev/null
  cmake --build "$work/$build" --target launcher_template -j "$(nproc)" >/dev/null
  "$packer" build "$app_dir" child.exe -o "$work/$build/app.exe" --template "$work/$build/launcher-template.exe" \
            --product Reproduced --splash "$source_dir/resources/splash.png" --icon "$source_dir/resources/quillark.ico" -q
done
for file in launcher-template.exe app.exe; do
  if ! cmp "$work/first/$file" "$work/second build/$file"; then
    echo "the two builds' $file differ" >&2
    exit 1
  fi
  echo "two builds, one $file: $(sha256sum <"$work/first/$file" | cut -c1-16)…"
done
rm -rf "$work"
