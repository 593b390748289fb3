#!/usr/bin/env bash
# pinned_sources.sh SOURCE SETUP_DIR WORK: the set-up's Debian source
# packages against packaging/debian-sources.pins.
#  - each fetched package passes its check, and so does a copy of it;
#  - one byte changed in any of a copy's files, or a file missing, fails
#    the check (status 2) with the file named, and the set-up's fetch
#    stops there rather than build with it;
#  - the unpacked tree is checked too: an edit (even one that keeps the
#    size and the time), a file planted or removed fails the check (2),
#    named, and stops the build; an unchanged copy passes;
#  - a state that names another version than the pin's, older than it,
#    fails the check (2) whatever its files;
#  - a pin that the Sources index lists but that fails to download stops
#    the fetch, naming the pin, and takes nothing else;
#  - a pin of a version that Debian does not list takes the newest listed
#    one, newer than the pin, with one line that names both versions
#    (libzstd, the smallest; fetched from Debian's archive), whose files are
#    checked against the index's digests on every later check; when the
#    newest listed one is older than the pin, the fetch stops.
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

# expect_check STATUS WHAT SAID PACKAGE FOLDER [UNPACKED]: the check gives
# STATUS and says SAID (a fixed string) on standard error.
expect_check() {
  local want=$1 what=$2 said=$3 status=0
  shift 3
  "$sources" check "$@" 2>"$work/said" || status=$?
  [ $status -eq "$want" ] || fail "$what: the check gave status $status, not $want: $(cat "$work/said")"
  [ -z "$said" ] || grep -qF -- "$said" "$work/said" || fail "$what: the check did not say '$said': $(cat "$work/said")"
}

# The unpacked tree: a copy of the set-up's, then each edit on a fresh copy.
tree=$work/zstd files=$work/zstd-src
fresh_tree() { rm -rf "$tree" "$files"; cp -a "$setup/zstd" "$tree"; cp -a "$setup/zstd-src" "$files"; }
same_size_edit() { # one byte changed, the time put back: only the digest tells
  local file=$tree/lib/zstd.h
  cp -p "$file" "$work/stamp"
  printf 'X' | dd of="$file" bs=1 seek=100 conv=notrunc 2>/dev/null
  touch -r "$work/stamp" "$file"
}
fresh_tree
expect_check 0 "an unchanged copy of the tree" "" libzstd "$files" "$tree"
while IFS='|' read -r what edit said; do
  fresh_tree
  eval "$edit"
  expect_check 2 "$what" "$said" libzstd "$files" "$tree"
  status=0
  "$sources" fetch libzstd "$files" "$tree" 2>"$work/said" || status=$?
  [ $status -ne 0 ] || fail "$what: the fetch went on with it"
done <<'ROWS'
a line added to a header|echo '#error edited' >>"$tree/lib/zstd.h"|lib/zstd.h is not the file unpacked
a byte changed, size and time kept|same_size_edit|lib/zstd.h is not the file unpacked: its SHA-256 differs
a file planted|echo 'int planted;' >"$tree/lib/planted.c"|lib/planted.c was not in the tree when it was unpacked
a file removed|rm "$tree/lib/zstd.h"|lib/zstd.h is missing from the tree unpacked
ROWS
echo "an edited, planted or thinned tree fails its check"
# The build checks the tree it compiles before it configures anything.
fresh_tree
echo '#error edited' >>"$tree/lib/zstd.h"
status=0
QUILLARK_SETUP_DIR=$work QUILLARK_BUILD_DIR=$work/build "$source/scripts/build.sh" >"$work/said" 2>&1 || status=$?
[ $status -ne 0 ] && grep -qF "$tree/lib/zstd.h is not the file unpacked" "$work/said" ||
  fail "the build with an edited tree: status $status, $(cat "$work/said")"
[ ! -e "$work/build" ] || fail "the build with an edited tree configured $work/build"
echo "the build stops at an edited tree: $(grep '^build:' "$work/said")"

# A state that names an older version than the pin skips nothing.
fresh_tree
older=$(apt-cache showsrc libzstd | sed -n 's/^Version: //p' | sort -u -V | head -n 1)
sed -i "s/^fetched=.*/fetched=$older/" "$files/.debian-source"
sed -i "1s/.*/$older/" "$tree/.debian-source"
for tarball in "$files"/*.orig.tar.xz; do echo garbage >>"$tarball"; done
expect_check 2 "a state naming $older" "names libzstd $older, which is not newer than the pin" libzstd "$files" "$tree"
echo "a state naming $older, older than the pin, fails its check"

# A listed pin whose download fails: stopped, the pin named, nothing else taken.
pinned=$(awk 'BEGIN { RS = "" } /(^|\n)Package: libzstd\n/' "$source/packaging/debian-sources.pins" | sed -n 's/^Version: //p')
mkdir -p "$work/bin"
cat >"$work/bin/apt-get" <<APT
#!/bin/sh
case "\$*" in *"=$pinned"*) echo "E: Failed to fetch (a dropped connection)" >&2; exit 100 ;; esac
exec /usr/bin/apt-get "\$@"
APT
chmod +x "$work/bin/apt-get"
status=0
PATH=$work/bin:$PATH "$sources" fetch libzstd "$work/dropped-src" "$work/dropped" 2>"$work/said" || status=$?
[ $status -ne 0 ] || fail "a failed download of the listed pin: the fetch went on: $(cat "$work/said")"
grep -qF "libzstd $pinned, as pinned in" "$work/said" && grep -q "could not be fetched: stopped" "$work/said" ||
  fail "a failed download of the listed pin: not said so: $(cat "$work/said")"
! grep -q "no longer served" "$work/said" || fail "a failed download of the listed pin took another version: $(cat "$work/said")"
[ ! -e "$work/dropped-src" ] || fail "a failed download of the listed pin left $work/dropped-src"
echo "a failed download of the listed pin stops: $(grep 'could not be fetched' "$work/said")"

# A pin newer than all that Debian lists: no older version is taken.
sed "s/^Version: $pinned\$/Version: $pinned+gone1/" "$source/packaging/debian-sources.pins" >"$work/pins"
status=0
QUILLARK_SOURCE_PINS=$work/pins "$sources" fetch libzstd "$work/newer-src" "$work/newer" 2>"$work/said" || status=$?
[ $status -ne 0 ] && grep -q "is older: stopped" "$work/said" ||
  fail "an unlisted pin newer than all listed: status $status, $(cat "$work/said")"
echo "an unlisted pin newer than all listed stops: $(cat "$work/said")"

# A pin that is not listed: the newest listed version, newer than the pin, said in one line.
gone=$pinned~gone1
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
# Its files are checked against the index's digests every time.
printf 'X' | dd of="$(ls "$work"/zstd-src/*.debian.tar.xz)" bs=1 seek=1000 conv=notrunc 2>/dev/null
QUILLARK_SOURCE_PINS=$work/pins expect_check 2 "the taken version with a byte changed" "is not the file pinned" libzstd "$work/zstd-src" "$work/zstd"
sed -i "s/^file=[0-9a-f]* \(.*debian.tar.xz\)$/file=$(sha256sum "$work"/zstd-src/*.debian.tar.xz | cut -d' ' -f1) \1/" "$work/zstd-src/.debian-source"
QUILLARK_SOURCE_PINS=$work/pins expect_check 2 "the taken version, its state rewritten" "does not record the files that the Sources index lists" \
  libzstd "$work/zstd-src" "$work/zstd"
echo "the version taken is checked against the index's digests"
rm -rf "$work"
