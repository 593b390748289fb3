#!/usr/bin/env bash
# build_record.sh OUTPUT SOURCE_DIR VERSION ZSTD_SOURCE_DIR EXPAT_SOURCE_DIR HOST_CC HOST_CXX WINDOWS_CC WINDOWS_CXX
# The release's build-environment record (payload-packer.buildinfo, in the
# manner of Debian's .buildinfo): the source revision and whether the tree
# had uncommitted changes, SOURCE_DATE_EPOCH (the commit's time when it is
# unset), the compilers, the source packages compiled in, and the exact
# version of every Debian package whose bytes reach the packers and the
# launcher template. Rewritten only when it changes; the source archive and
# the packages' entry times are taken from it.
set -euo pipefail
output=$1 tree=$2 version=$3 zstd_dir=$4 expat_dir=$5 host_cc=$6 host_cxx=$7 windows_cc=$8 windows_cxx=$9
pins=$tree/packaging/debian-sources.pins

# What the binaries are made of, by the Debian package that holds it.
linked=(
  libc6-dev          # the C library, linked statically into the Linux packer
  libgcc-12-dev      # libgcc and its unwinder, the same
  libstdc++-12-dev   # the C++ library, the same
  libssl-dev         # OpenSSL's libcrypto (SHA-256), the same
  mingw-w64-x86-64-dev         # the Windows C runtime, its import libraries and winpthreads
  gcc-mingw-w64-x86-64-posix   # libgcc for Windows
  g++-mingw-w64-x86-64-posix   # the C++ library for Windows
)
headers=(linux-libc-dev mingw-w64-common libfmt-dev libcli11-dev libstb-dev nlohmann-json3-dev)
tools=(gcc-12 g++-12 cpp-12 binutils binutils-x86-64-linux-gnu binutils-mingw-w64-x86-64 cmake)

first_line() { "$@" 2>/dev/null | head -n 1; }
# The version of an unpacked Debian source tree, and how it stands to its pin.
source_line() {
  local package=$1 dir=$2 role=$3 found pinned
  found=$(dpkg-parsechangelog -l "$dir/debian/changelog" -S Version 2>/dev/null || echo unknown)
  pinned=$(grep -v '^#' "$pins" 2>/dev/null |
           awk -v p="$package" 'BEGIN { RS = "" } $0 ~ ("(^|\n)Package: " p "(\n|$)") { print; exit }' |
           sed -n 's/^Version: //p')
  # "As pinned" only for a tree that passes its check against the files the set-up verified.
  if ! "$tree/scripts/debian_sources.sh" check "$package" "$dir-src" "$dir" >/dev/null 2>&1; then
    printf ' %s %s (not checked against its pin: %s-src and its tree do not pass scripts/debian_sources.sh check; %s)\n' \
      "$package" "$found" "$dir" "$role"
  elif [ "$found" = "$pinned" ]; then
    printf ' %s %s (as pinned; %s)\n' "$package" "$found" "$role"
  else
    printf ' %s %s (pinned: %s; %s)\n' "$package" "$found" "${pinned:-none}" "$role"
  fi
}

revision=unknown state="not a git checkout" epoch=${SOURCE_DATE_EPOCH:-}
changed=
if git -C "$tree" rev-parse --verify -q HEAD >/dev/null 2>&1; then
  revision=$(git -C "$tree" rev-parse HEAD)
  changed=$(git -C "$tree" status --porcelain=v1 --untracked-files=normal | cut -c4-)
  if [ -z "$changed" ]; then
    state=clean
  else
    state="modified: uncommitted changes, which the source archive (the commit's) does not hold"
  fi
  [ -n "$epoch" ] || epoch=$(git -C "$tree" log -1 --format=%ct HEAD)
fi
epoch_origin="SOURCE_DATE_EPOCH"
[ -n "${SOURCE_DATE_EPOCH:-}" ] || epoch_origin="the commit's time"
[ -n "$epoch" ] || { epoch=0; epoch_origin="neither SOURCE_DATE_EPOCH nor a commit"; }
. /etc/os-release

{
  echo "Format: 1.0"
  echo "Source: payload-packer"
  echo "Version: $version"
  echo "Binary: payload-packer (Linux, static) payload-packer.exe (Windows) launcher-template.exe (carried by both)"
  echo "Architecture: amd64"
  echo "Source-Revision: $revision"
  echo "Source-Tree: $state"
  if [ -n "$changed" ]; then
    echo "Source-Changes:"
    printf '%s\n' "$changed" | LC_ALL=C sort | sed 's/^/ /'
  fi
  echo "Source-Date-Epoch: $epoch ($epoch_origin)"
  echo "Build-Origin: $PRETTY_NAME"
  echo "Build-Architecture: $(dpkg --print-architecture)"
  echo "Compilers:"
  echo " linux-c: $(first_line "$host_cc" --version)"
  echo " linux-c++: $(first_line "$host_cxx" --version)"
  echo " linux-ld: $(first_line ld --version)"
  echo " windows-c: $(first_line "$windows_cc" --version)"
  echo " windows-c++: $(first_line "$windows_cxx" --version)"
  echo " windows-ld: $(first_line x86_64-w64-mingw32-ld --version)"
  echo " cmake: $(first_line cmake --version)"
  echo "Source-Packages:"
  source_line libzstd "$zstd_dir" "compiled into both packers and the launcher template"
  source_line expat "$expat_dir" "compiled into both packers"
  echo " glibc $(dpkg-query -W -f='${Version}' libc6-dev) (libc6-dev's source; in the source archive)"
  echo "Installed-Build-Depends:"
  for package in "${linked[@]}" "${headers[@]}" "${tools[@]}"; do
    v=$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null) || v="(not installed)"
    echo " $package (= $v),"
  done | LC_ALL=C sort | sed '$ s/,$//'
} >"$output.new"
if cmp -s "$output.new" "$output"; then rm -f "$output.new"; else mv "$output.new" "$output"; fi
