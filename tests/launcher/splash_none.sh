#!/usr/bin/env bash
# splash_none.sh SOURCE_DIR WORK_DIR PACKER SETUP_DIR TEMPLATE: configures
# both sides with -DQUILLARK_SPLASH=NONE, as the README shows it, and fails
# unless the value reaches the Windows side as NONE and the packer is told
# no splash for quillark.exe.
set -euo pipefail
source_dir=$1 work=$2 packer=$3 setup_dir=$4 template=$5
rm -rf "$work"
mkdir -p "$work"
cmake -S "$source_dir" -B "$work/host" -DQUILLARK_SPLASH=NONE -DQUILLARK_TESTS=OFF \
      -DQUILLARK_SETUP_DIR="$setup_dir" >"$work/host.log"
grep -qx 'QUILLARK_SPLASH:STRING=NONE' "$work/host/CMakeCache.txt" ||
  { echo "the host side keeps QUILLARK_SPLASH as: $(grep '^QUILLARK_SPLASH' "$work/host/CMakeCache.txt")" >&2; exit 1; }
cmake -S "$source_dir" -B "$work/windows" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
      -DQUILLARK_TESTS=OFF -DQUILLARK_PACKER="$packer" -DQUILLARK_LAUNCHER_TEMPLATE="$template" \
      -DQUILLARK_SETUP_DIR="$setup_dir" -DQUILLARK_SPLASH=NONE >"$work/windows.log"
rule=$(grep -rh -- "payload-packer build" "$work/windows/src/launcher/CMakeFiles/quillark.dir/build.make")
[ -n "$rule" ] || { echo "no packer command for quillark.exe" >&2; exit 1; }
if grep -q -- "--splash" <<<"$rule"; then
  echo "quillark.exe would carry a splash: $rule" >&2
  exit 1
fi
echo "SPLASH NONE: configured on both sides, no --splash for quillark.exe"
rm -rf "$work"
