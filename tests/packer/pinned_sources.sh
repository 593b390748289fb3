#!/usr/bin/env bash
# pinned_sources.sh SOURCE SETUP_DIR WORK: the set-up's Debian source
# packages against packaging/debian-sources.pins.
#  - each fetched package passes its check, and so does a copy of it;
#  - one byte changed in any of a copy's files, or a file missing, fails
#    the check (status 2) with the file named, and the set-up's fetch
#    stops there rather than build with it;
#  - a pin of a version that Debian does not serve takes the newest served
#    one, with one line that names both versions (libzstd, the smallest;
#    fetched from Debian's archive).
set -euo pipefail
source=$1 setup=$2 work=$3
sources=$source/scripts/debian_sources.sh
rm -rf "$work"
mkdir -p "$work"
fail() { echo "pinned_sources: $*" >&2; exit 1; }

for entry in libzstd=zstd-src expat=expat-src glibc=glibc-src; do
  package=${entry%%=*} folder=$setup/${entry#*=}
  "$sources" check "$package" "$folder" || fail "the set-up's $package ($folder) does not pass its check"
  echo "$package: $(sed -n 's/^fetched=//p' "$folder/.debian-source"), pinned $(sed -n 's/^pinned=//p' "$folder/.debian-source")"
done

# A changed byte, in the middle of each file of a copy in turn.
copy=$work/expat-src
for file in "$setup"/expat-src/expat_*; do
  rm -rf "$copy"
  cp -a "$setup/expat-src" "$copy"
  name=$(basename "$file")
  size=$(stat -c %s "$copy/$name")
  byte=$(dd if="$copy/$name" bs=1 skip=$((size / 2)) count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
  printf "\\$(printf '%03o' $(((byte + 1) % 256)))" | dd of="$copy/$name" bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null
  status=0
  "$sources" check expat "$copy" 2>"$work/said" || status=$?
  [ $status -eq 2 ] || fail "$name with one byte changed: the check gave status $status, not 2"
  grep -q "$copy/$name is not the file pinned" "$work/said" || fail "$name: the check did not name it: $(cat "$work/said")"
  status=0
  "$sources" fetch expat "$copy" 2>"$work/said" || status=$?
  [ $status -ne 0 ] || fail "$name with one byte changed: the fetch went on with it"
done
echo "a byte changed in any of expat's files fails its check"
rm -rf "$copy"
cp -a "$setup/expat-src" "$copy"
rm "$copy"/expat_*.dsc
status=0
"$sources" check expat "$copy" 2>"$work/said" || status=$?
[ $status -eq 2 ] && grep -q 'is missing' "$work/said" || fail "a missing .dsc: status $status, $(cat "$work/said")"

# A pin that is not served: the newest served version, said in one line.
pinned=$(awk 'BEGIN { RS = "" } /(^|\n)Package: libzstd\n/' "$source/packaging/debian-sources.pins" | sed -n 's/^Version: //p')
gone=$pinned+gone1
sed "s/^Version: $pinned\$/Version: $gone/" "$source/packaging/debian-sources.pins" >"$work/pins"
QUILLARK_SOURCE_PINS=$work/pins "$sources" fetch libzstd "$work/zstd-src" "$work/zstd" 2>"$work/said" ||
  fail "a pin that is not served stopped the fetch: $(cat "$work/said")"
notice=$(grep "no longer served" "$work/said") || fail "no notice of the version taken: $(cat "$work/said")"
[ "$(printf '%s\n' "$notice" | wc -l)" -eq 1 ] || fail "more than one notice: $notice"
taken=$(sed -n 's/^fetched=//p' "$work/zstd-src/.debian-source")
case $notice in *"$gone"*"$taken"*) ;; *) fail "the notice does not name both $gone and $taken: $notice" ;; esac
[ -f "$work/zstd/lib/zstd.h" ] || fail "the version taken was not unpacked"
QUILLARK_SOURCE_PINS=$work/pins "$sources" check libzstd "$work/zstd-src" "$work/zstd" ||
  fail "the version taken for a pin that is not served does not pass its check on the next set-up"
echo "a pin that is not served: $notice"
rm -rf "$work"
