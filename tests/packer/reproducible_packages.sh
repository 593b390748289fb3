#!/usr/bin/env bash
# reproducible_packages.sh BUILD WORK: the release packed twice from one
# build, the second time with another umask and time zone, gives the same
# bytes in every archive; and each archive is made as a reproducible one
# is: entries sorted folder by folder, owned by root, at SOURCE_DATE_EPOCH
# (the build-environment record's), with the mode 755 or 644, gzip without
# a name or time, no owner ids in the zip.
set -euo pipefail
build=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work/first" "$work/second"
fail() { echo "reproducible_packages: $*" >&2; exit 1; }
epoch=$(sed -n 's/^Source-Date-Epoch: \([0-9]*\).*/\1/p' "$build/release/payload-packer.buildinfo")
[ -n "$epoch" ] || fail "the build-environment record names no Source-Date-Epoch"

pack() {  # pack FOLDER UMASK TZ
  (cd "$work/$1" && umask "$2" && env -u SOURCE_DATE_EPOCH TZ="$3" \
     cpack --config "$build/CPackConfig.cmake" -B "$work/$1") >"$work/$1.log" 2>&1 ||
    { cat "$work/$1.log"; fail "cpack failed ($1)"; }
}
pack first 022 UTC
pack second 077 Pacific/Kiritimati

cd "$work/first/packages"
archives=(*.tar.gz *.deb *.zip)
[ ${#archives[@]} -eq 4 ] || fail "not the four archives: ${archives[*]}"
for file in *; do  # the archives, and the record and the bill of materials beside them
  cmp "$file" "$work/second/packages/$file" || fail "$file differs between two packings of one build"
done
python3 "$here/check_reproducible_archive.py" "$epoch" "${archives[@]}"
for archive in "${archives[@]}"; do
  echo "packed twice, one $archive: $(sha256sum <"$archive" | cut -d' ' -f1)"
done
rm -rf "$work"
