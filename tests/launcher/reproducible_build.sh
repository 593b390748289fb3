#!/usr/bin/env bash
# reproducible_build.sh SOURCE_DIR WORK_DIR PACKER SETUP_DIR: builds
# quillark.exe twice, in two build folders of different names, and fails
# unless the two files are byte for byte the same.
set -euo pipefail
source_dir=$1 work=$2 packer=$3 setup_dir=$4
rm -rf "$work"
mkdir -p "$work"
for build in first "second build"; do
  cmake -S "$source_dir" -B "$work/$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" -DQUILLARK_TESTS=OFF \
        -DQUILLARK_PACKER="$packer" -DQUILLARK_SETUP_DIR="$setup_dir" >/dev/null
  cmake --build "$work/$build" --target quillark -j "$(nproc)" >/dev/null
done
if cmp "$work/first/quillark.exe" "$work/second build/quillark.exe"; then
  echo "two builds, one set of bytes: $(sha256sum <"$work/first/quillark.exe" | cut -c1-16)…"
  rm -rf "$work"
else
  echo "the two builds differ" >&2
  exit 1
fi
