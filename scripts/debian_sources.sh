#!/usr/bin/env bash
# debian_sources.sh: Debian's source packages at the versions that
# packaging/debian-sources.pins records (QUILLARK_SOURCE_PINS: another such file).
#   check PACKAGE FOLDER [UNPACKED]  0: FOLDER holds PACKAGE's source files at
#       its pin (and UNPACKED the tree they unpack into), every file as its
#       recorded SHA-256 says; 1: they are missing or of another pin; 2: a
#       file differs from its record (named on standard error)
#   fetch PACKAGE FOLDER [UNPACKED]  makes check pass: fetches the pinned
#       version (or, when Debian no longer serves it, the newest it does,
#       saying so in one line), checks every file against the pin, and
#       unpacks it into UNPACKED
#   stanza PACKAGE VERSION           the pin's stanza for that version, from
#       the Sources index: what replaces the old one to move a pin
# A package whose stanza says "Matches: BINARY" is fetched at the version of
# the installed BINARY package (the C library the packer links: its source
# must be the one linked), which the pin is expected to be.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
pins=${QUILLARK_SOURCE_PINS:-$repo/packaging/debian-sources.pins}
state_name=.debian-source  # in FOLDER: the pin it was fetched for, and the version fetched
work=  # the fetch's scratch folder, removed at exit
log() { printf 'setup: %s\n' "$*" >&2; }

# The stanza of PACKAGE in the pins, without comments.
pin_stanza() {
  grep -v '^#' "$pins" | awk -v package="$1" 'BEGIN { RS = "" } $0 ~ ("(^|\n)Package: " package "(\n|$)") { print; exit }'
}
pin_field() { pin_stanza "$1" | sed -n "s/^$2: //p"; }
# "digest size name" for each of the pinned version's files.
pin_files() { pin_stanza "$1" | awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $1, $2, $3 }'; }

pinned_version() {
  local version
  version=$(pin_field "$1" Version)
  [ -n "$version" ] || { log "$pins pins no version of Debian's $1 source package"; exit 2; }
  printf '%s\n' "$version"
}

# The version that must be fetched when it is not the pin's: the installed
# binary package's, for a stanza with Matches; empty otherwise. Fails while
# that package is not installed (a fresh machine, before its packages).
required_version() {
  local binary
  binary=$(pin_field "$1" Matches)
  [ -n "$binary" ] || return 0
  dpkg-query -W -f='${Version}' "$binary" 2>/dev/null
}

state_value() { sed -n "s/^$2=//p" "$1/$state_name" 2>/dev/null; }

# verify_files PACKAGE FOLDER: every pinned file in FOLDER, with its digest
# and size; names each that differs.
verify_files() {
  local package=$1 folder=$2 digest size name actual bad=0
  while read -r digest size name; do
    if [ ! -f "$folder/$name" ]; then
      log "$folder/$name is missing (pinned in $pins)"
      bad=1
      continue
    fi
    actual=$(sha256sum <"$folder/$name" | cut -d' ' -f1)
    if [ "$actual" != "$digest" ] || [ "$(stat -c %s "$folder/$name")" != "$size" ]; then
      log "$folder/$name is not the file pinned in $pins: SHA-256 $actual, pinned $digest"
      bad=1
    fi
  done < <(pin_files "$package")
  [ "$(pin_files "$package" | wc -l)" -gt 0 ] || { log "$pins records no files of $package"; bad=1; }
  return $bad
}

check() {
  local package=$1 folder=$2 unpacked=${3:-} pinned required fetched
  pinned=$(pinned_version "$package")
  required=$(required_version "$package") || return 1
  [ "$(state_value "$folder" pinned)" = "$pinned" ] || return 1
  fetched=$(state_value "$folder" fetched)
  [ -z "$required" ] || [ "$fetched" = "$required" ] || return 1
  # A substitute for a pin that Debian no longer served has no record to be checked against.
  if [ "$fetched" = "$pinned" ]; then
    verify_files "$package" "$folder" || {
      log "remove $folder and run scripts/setup.sh again to fetch $package $pinned afresh"
      return 2
    }
  fi
  [ -z "$unpacked" ] || [ "$(cat "$unpacked/$state_name" 2>/dev/null)" = "$fetched" ] || return 1
}

# download PACKAGE VERSION FOLDER: apt's own check is the transport's.
download() {
  rm -f "$3"/*
  (cd "$3" && apt-get source --download-only -qq "$1=$2" >/dev/null 2>&1)
}

fetch() {
  local package=$1 folder=$2 unpacked=${3:-} status=0
  check "$@" || status=$?
  [ $status -eq 0 ] && return 0
  [ $status -eq 1 ] || exit 1
  local pinned required wanted fetched=
  pinned=$(pinned_version "$package")
  required=$(required_version "$package") ||
    { log "Debian's $package source package follows $(pin_field "$package" Matches), which is not installed"; exit 1; }
  wanted=${required:-$pinned}
  if [ "$wanted" != "$pinned" ]; then
    log "$package: pinned at $pinned, but this machine's $(pin_field "$package" Matches) is $wanted, which the packer links: fetching $package $wanted"
  fi
  mkdir -p "$(dirname "$folder")"
  work=$(mktemp -d "$folder.fetching.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/files"
  log "fetching Debian's $package $wanted source package"
  if download "$package" "$wanted" "$work/files"; then
    fetched=$wanted
  elif [ -n "$required" ]; then
    log "Debian's $package source package $wanted (the version linked) cannot be fetched (deb-src entries?)"
    exit 1
  else
    # The newest version is not always served as source (security updates): take the newest that is.
    local v
    for v in $(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -u -r -V); do
      [ "$v" = "$pinned" ] && continue
      if download "$package" "$v" "$work/files"; then
        fetched=$v
        break
      fi
    done
    [ -n "$fetched" ] || { log "no version of Debian's $package source package can be fetched"; exit 1; }
    log "$package $pinned, as pinned in $pins, is no longer served: building with $fetched, the newest that is"
  fi
  if [ "$fetched" = "$pinned" ]; then
    verify_files "$package" "$work/files" || { log "Debian's $package $pinned is not what the pin records: stopped"; exit 1; }
    if [ "$(ls "$work/files" | wc -l)" -ne "$(pin_files "$package" | wc -l)" ]; then
      log "Debian's $package $pinned has files that the pin does not record: $(ls "$work/files" | tr '\n' ' ')"
      exit 1
    fi
  fi
  printf 'pinned=%s\nfetched=%s\n' "$pinned" "$fetched" >"$work/files/$state_name"
  if [ -n "$unpacked" ]; then
    local dsc
    dsc=$(ls "$work/files/${package}_"*.dsc)
    dpkg-source -x "$dsc" "$work/tree" >"$work/unpack.log" 2>&1 || { cat "$work/unpack.log" >&2; exit 1; }
    # Fresh times: a build folder that compiled another version compiles this one again.
    find "$work/tree" -exec touch -h {} +
    printf '%s\n' "$fetched" >"$work/tree/$state_name"
  fi
  # Into place in one step each; another fetch at the same time puts the same in place.
  rm -rf "$folder"
  mv -T "$work/files" "$folder" 2>/dev/null || check "$package" "$folder" >/dev/null 2>&1 ||
    { log "could not put $package's files into $folder"; exit 1; }
  if [ -n "$unpacked" ]; then
    rm -rf "$unpacked"
    mv -T "$work/tree" "$unpacked" 2>/dev/null || check "$@" >/dev/null 2>&1 ||
      { log "could not unpack $package into $unpacked"; exit 1; }
  fi
}

stanza() {
  local package=$1 version=$2 matches
  matches=$(pin_field "$package" Matches 2>/dev/null || true)
  apt-cache showsrc "$package" | awk -v package="$package" -v version="$version" -v matches="$matches" '
    /^Package:/ { p = $2 } /^Version:/ { v = $2 }
    /^Checksums-Sha256:/ { on = (p == package && v == version); next }
    /^[^ ]/ { on = 0 }
    on && !seen[$0]++ { files = files $0 "\n" }
    END {
      if (files == "") exit 1
      printf "Package: %s\nVersion: %s\n", package, version
      if (matches != "") printf "Matches: %s\n", matches
      printf "Checksums-Sha256:\n%s", files
    }' || { log "the Sources index has no $package $version (apt-get update?)"; exit 1; }
}

command=${1:-}
case $command in
  check | fetch) [ $# -ge 3 ] || { echo "usage: $0 $command PACKAGE FOLDER [UNPACKED]" >&2; exit 2; } ;;
  stanza) [ $# -eq 3 ] || { echo "usage: $0 stanza PACKAGE VERSION" >&2; exit 2; } ;;
  *) echo "usage: $0 check|fetch PACKAGE FOLDER [UNPACKED] | stanza PACKAGE VERSION" >&2; exit 2 ;;
esac
shift
"$command" "$@"
