#!/usr/bin/env bash
# source_rebuild.sh BUILD PACKER WORK: the release's source archive is
# enough to make the Linux packer again. CPack makes the .tar.gz with its
# source archive beside it; the archive alone, unpacked in a scratch folder,
# builds a packer, which must be the released one byte for byte (or the
# differences are named).
set -euo pipefail
build=$1 packer=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
fail() { echo "source_rebuild: $*" >&2; exit 1; }
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work" -G TGZ) >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
archive=$(ls "$work"/packages/payload-packer-*-source.tar.gz 2>/dev/null) || fail "no source archive beside the .tar.gz"
scratch=$work/scratch
mkdir -p "$scratch"
tar -C "$scratch" -xzf "$archive"
top=$(ls -d "$scratch"/payload-packer-*-source)
for needed in README.md project/CMakeLists.txt project/src/packer/main.cpp; do
  [ -f "$top/$needed" ] || fail "the archive lacks $needed"
done
glibc=$(dpkg-query -W -f='${Version}' libc6-dev)
[ -f "$top/debian-sources/glibc_$glibc.dsc" ] || fail "the archive lacks glibc's source package $glibc"
# As its README says, nothing else.
cd "$top"
dpkg-source -x debian-sources/libzstd_*.dsc zstd >"$work/rebuild.log" 2>&1
dpkg-source -x debian-sources/expat_*.dsc expat >>"$work/rebuild.log" 2>&1
cmake -S project -B build -DCMAKE_BUILD_TYPE=Release -DQUILLARK_TESTS=OFF -DQUILLARK_SETUP_DIR="$PWD/setup" \
  -DZSTD_SOURCE_DIR="$PWD/zstd" -DEXPAT_SOURCE_DIR="$PWD/expat" >>"$work/rebuild.log" 2>&1 &&
  cmake --build build --target payload-packer -j "$(nproc)" >>"$work/rebuild.log" 2>&1 ||
  { tail -40 "$work/rebuild.log"; fail "the packer does not build from the source archive"; }
if ! cmp -s build/payload-packer "$packer"; then
  echo "the rebuilt packer differs from the released one in $(cmp -l build/payload-packer "$packer" | wc -l) bytes;" \
       "sizes $(stat -c %s build/payload-packer) and $(stat -c %s "$packer")" >&2
  fail "the rebuilt packer is not the released one"
fi
echo "the source archive ($(stat -c %s "$archive") bytes) rebuilds the released packer byte for byte"
rm -rf "$work"
