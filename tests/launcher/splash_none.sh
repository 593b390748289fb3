#!/usr/bin/env bash
# splash_none.sh SOURCE_DIR WORK_DIR PACKER SETUP_DIR: configures both sides
# with -DQUILLARK_SPLASH=NONE, as the README shows it, and fails unless the
# value reaches the Windows side as NONE and its launcher carries no splash.
set -euo pipefail
source_dir=$1 work=$2 packer=$3 setup_dir=$4
rm -rf "$work"
mkdir -p "$work"
cmake -S "$source_dir" -B "$work/host" -DQUILLARK_SPLASH=NONE -DQUILLARK_TESTS=OFF \
      -DQUILLARK_SETUP_DIR="$setup_dir" >"$work/host.log"
grep -qx 'QUILLARK_SPLASH:STRING=NONE' "$work/host/CMakeCache.txt" ||
  { echo "the host side keeps QUILLARK_SPLASH as: $(grep '^QUILLARK_SPLASH' "$work/host/CMakeCache.txt")" >&2; exit 1; }
cmake -S "$source_dir" -B "$work/windows" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
      -DQUILLARK_TESTS=OFF -DQUILLARK_PACKER="$packer" -DQUILLARK_SETUP_DIR="$setup_dir" \
      -DQUILLARK_SPLASH=NONE >"$work/windows.log"
rc=$(find "$work/windows" -path '*quillark_identity/launcher.rc')
[ -f "$rc" ] || { echo "no resource script for quillark.exe" >&2; exit 1; }
if grep -q '^28 RCDATA' "$rc"; then
  echo "quillark.exe would carry a splash: $(grep '^28 RCDATA' "$rc")" >&2
  exit 1
fi
echo "SPLASH NONE: configured on both sides, no resource 28"
rm -rf "$work"
