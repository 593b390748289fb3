#!/usr/bin/env bash
# debian_sources.sh: Debian's source packages at the versions that
# packaging/debian-sources.pins records (QUILLARK_SOURCE_PINS: another such file).
#   check PACKAGE FOLDER [UNPACKED]  0: FOLDER holds PACKAGE's source files at
#       its pin (or at the substitute below), every file as its SHA-256
#       says, and UNPACKED the tree they unpacked into, every file as it was
#       when unpacked; 1: they are missing or of another pin (fetch mends
#       it); 2: a file differs from its record, or the state names a version
#       the set-up would not take (said on standard error)
#   fetch PACKAGE FOLDER [UNPACKED]  makes check pass: fetches the pinned
#       version, checks every file against the pin, and unpacks it into
#       UNPACKED (afresh from the checked files when only the tree is stale).
#       Only when the Sources index does not list the pinned version at all
#       does it take the newest listed one, which must be newer than the
#       pin, saying so in one line; a listed pin that fails to download, or
#       no newer version, stops it
#   files PACKAGE FOLDER             the names of the files check verified, one a line
#   stanza PACKAGE VERSION           the pin's stanza for that version, from
#       the Sources index: what replaces the old one to move a pin
# A package whose stanza says "Matches: BINARY" is fetched at the version of
# the installed BINARY package (the C library the packer links: its source
# must be the one linked), which the pin is expected to be.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
pins=${QUILLARK_SOURCE_PINS:-$repo/packaging/debian-sources.pins}
# In FOLDER: "pinned=" the pin it was fetched for, "fetched=" the version
# fetched and one "file=DIGEST SIZE NAME" for each file fetched (the pin's
# lines, or the Sources index's for a substitute). In UNPACKED: the version,
# then one line for each file and link of the tree as unpacked from checked
# files: "PATH<tab>TYPE<tab>SIZE<tab>CTIME<tab>SHA-256 or link target".
state_name=.debian-source
work=  # the fetch's scratch folder, removed at exit
log() { printf 'setup: %s\n' "$*" >&2; }

# The stanza of PACKAGE in the pins, without comments.
pin_stanza() {
  grep -v '^#' "$pins" | awk -v package="$1" 'BEGIN { RS = "" } $0 ~ ("(^|\n)Package: " package "(\n|$)") { print; exit }'
}
pin_field() { pin_stanza "$1" | sed -n "s/^$2: //p"; }
# "digest size name" for each of the pinned version's files.
pin_files() { pin_stanza "$1" | awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $1, $2, $3 }'; }
# "digest size name" for each file of PACKAGE VERSION in the Sources index (none: not listed).
index_files() { stanza "$1" "$2" 2>/dev/null | awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $1, $2, $3 }' || true; }
# The versions of PACKAGE that the Sources index lists, newest first.
index_versions() { apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u -r -V; }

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

# verify_files FOLDER RECORD: every file RECORD lists ("digest size name"
# lines) in FOLDER, with its digest and size; names each that differs.
verify_files() {
  local folder=$1 record=$2 digest size name actual bad=0
  [ -n "$record" ] || { log "no files of $folder are recorded"; return 1; }
  while read -r digest size name; do
    case $name in '' | */* | .*) log "$folder: a recorded file name is not a plain name: '$name'"; bad=1; continue ;; esac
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
  done <<<"$record"
  return $bad
}

# The tree's files and links, as the unpacked record lists them (directories
# follow from them; the record itself is left out).
tree_listing() {
  find "$1" -mindepth 1 ! -type d ! -path "$1/$state_name" -printf '%P\t%y\t%s\t%C@\t%l\n' | LC_ALL=C sort
}

# record_tree TREE VERSION: written right after unpacking checked files.
record_tree() {
  local tree=$1 version=$2
  if tree_listing "$tree" | awk -F'\t' '$2 != "f" && $2 != "l" || NF != 5 { bad = 1 } END { exit !bad }'; then
    log "$tree holds an entry that is neither a plain file nor a link, or a name with a tab or a newline: not recorded"
    exit 1
  fi
  {
    printf '%s\n' "$version"
    tree_listing "$tree" | while IFS=$'\t' read -r path type size ctime target; do
      if [ "$type" = f ]; then target=$(sha256sum <"$tree/$path" | cut -d' ' -f1); fi
      printf '%s\t%s\t%s\t%s\t%s\n' "$path" "$type" "$size" "$ctime" "$target"
    done
  } >"$tree/$state_name"
}

# verify_tree TREE: every file and link as recorded at unpacking, none more;
# a file whose change time moved since (a copy, or an edit) is hashed again.
verify_tree() {
  local tree=$1 said
  said=$(tree_listing "$tree" | awk -F'\t' -v tree="$tree" '
    NR == FNR { if (FNR > 1) { record[$1] = $0 } next }
    {
      if (!($1 in record)) { print "x\t" $1; next }
      split(record[$1], r, "\t"); seen[$1] = 1
      if (r[2] != $2 || r[3] != $3 || ($2 == "l" && r[5] != $5)) print "d\t" $1
      else if ($2 == "f" && r[4] != $4) print "h\t" r[5] "  " $1
    }
    END { for (p in record) if (!(p in seen)) print "m\t" p }' "$tree/$state_name" -)
  local bad=0 line
  while IFS= read -r line; do
    case $line in
      x$'\t'*) log "$tree/${line#*$'\t'} was not in the tree when it was unpacked"; bad=1 ;;
      d$'\t'*) log "$tree/${line#*$'\t'} is not the file unpacked"; bad=1 ;;
      m$'\t'*) log "$tree/${line#*$'\t'} is missing from the tree unpacked"; bad=1 ;;
    esac
  done <<<"$said"
  local again
  again=$(printf '%s\n' "$said" | sed -n 's/^h\t//p')
  if [ -n "$again" ]; then
    local failed
    failed=$(cd "$tree" && printf '%s\n' "$again" | sha256sum -c --quiet 2>/dev/null | sed -n 's/: FAILED$//p') || true
    while IFS= read -r line; do
      [ -z "$line" ] || { log "$tree/$line is not the file unpacked: its SHA-256 differs"; bad=1; }
    done <<<"$failed"
  fi
  return $bad
}

# The files of a version other than the pin's, which the state records:
# the installed binary package's (REQUIRED), with the Sources index's
# digests while it lists that version; or a substitute, which must be newer
# than the pin, while the index does not list the pin, and have the index's
# digests. Status 1: the index lists the pin again, or no longer the
# substitute (fetch takes the newest); 2: not a version the set-up takes.
substitute_files() {
  local package=$1 folder=$2 pinned=$3 fetched=$4 required=$5 listed recorded
  if [ "$fetched" != "$required" ]; then
    if ! dpkg --compare-versions "$fetched" gt "$pinned"; then
      log "$folder names $package $fetched, which is not newer than the pin $pinned: the set-up takes no such version"
      return 2
    fi
    if grep -qxF -- "$pinned" <<<"$(index_versions "$package")"; then
      log "Debian lists $package $pinned, as pinned, again: fetching it in place of $fetched"
      return 1
    fi
  fi
  recorded=$(state_value "$folder" file)
  [ -n "$recorded" ] || { log "$folder/$state_name records no files of $package $fetched"; return 2; }
  listed=$(index_files "$package" "$fetched")
  if [ -z "$listed" ]; then
    [ "$fetched" = "$required" ] || { log "Debian no longer lists $package $fetched, taken for the pin $pinned"; return 1; }
  elif [ "$recorded" != "$listed" ]; then
    log "$folder/$state_name does not record the files that the Sources index lists for $package $fetched"
    return 2
  fi
  printf '%s\n' "$recorded"
}

check() {
  local package=$1 folder=$2 unpacked=${3:-} pinned required fetched record status=0
  pinned=$(pinned_version "$package")
  required=$(required_version "$package") || return 1
  [ "$(state_value "$folder" pinned)" = "$pinned" ] || return 1
  fetched=$(state_value "$folder" fetched)
  [ -n "$fetched" ] || return 1
  [ -z "$required" ] || [ "$fetched" = "$required" ] || return 1
  if [ "$fetched" = "$pinned" ]; then
    record=$(pin_files "$package")
    [ -n "$record" ] || { log "$pins records no files of $package"; return 2; }
  else
    record=$(substitute_files "$package" "$folder" "$pinned" "$fetched" "$required") || return $?
  fi
  verify_files "$folder" "$record" || {
    log "remove $folder and run scripts/setup.sh again to fetch $package $fetched afresh"
    return 2
  }
  [ -n "$unpacked" ] || return 0
  # A tree from before its record was kept, or of another version: unpacked afresh.
  [ "$(head -n 1 "$unpacked/$state_name" 2>/dev/null)" = "$fetched" ] || return 1
  [ "$(wc -l <"$unpacked/$state_name")" -gt 1 ] || return 1
  verify_tree "$unpacked" || {
    log "remove $unpacked and run scripts/setup.sh again to unpack $package $fetched afresh"
    return 2
  }
}

# download PACKAGE VERSION FOLDER: apt's own check is the transport's.
download() {
  rm -f "$3"/*
  (cd "$3" && apt-get source --download-only -qq "$1=$2" >"$3.log" 2>&1) ||
    { sed 's/^/  /' "$3.log" >&2; return 1; }
}

# unpack FILES TREE VERSION: the checked files' tree, with its record.
unpack() {
  local dsc
  dsc=$(ls "$1"/*.dsc)
  dpkg-source -x "$dsc" "$2" >"$work/unpack.log" 2>&1 || { cat "$work/unpack.log" >&2; exit 1; }
  # Fresh times: a build folder that compiled another version compiles this one again.
  find "$2" -exec touch -h {} +
  record_tree "$2" "$3"
}

fetch() {
  local package=$1 folder=$2 unpacked=${3:-} status=0
  check "$@" || status=$?
  [ $status -eq 0 ] && return 0
  [ $status -eq 1 ] || exit 1
  mkdir -p "$(dirname "$folder")"
  work=$(mktemp -d "$folder.fetching.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # The files are sound and only the tree is stale: unpacked afresh from them, nothing fetched.
  if [ -n "$unpacked" ] && check "$package" "$folder" 2>/dev/null; then
    log "unpacking $package $(state_value "$folder" fetched) afresh from the checked files in $folder"
    unpack "$folder" "$work/tree" "$(state_value "$folder" fetched)"
    rm -rf "$unpacked"
    mv -T "$work/tree" "$unpacked" 2>/dev/null || check "$@" >/dev/null 2>&1 ||
      { log "could not unpack $package into $unpacked"; exit 1; }
    return 0
  fi
  local pinned required wanted fetched record
  pinned=$(pinned_version "$package")
  required=$(required_version "$package") ||
    { log "Debian's $package source package follows $(pin_field "$package" Matches), which is not installed"; exit 1; }
  wanted=${required:-$pinned}
  if [ "$wanted" != "$pinned" ]; then
    log "$package: pinned at $pinned, but this machine's $(pin_field "$package" Matches) is $wanted, which the packer links: fetching $package $wanted"
  fi
  mkdir "$work/files"
  local listed
  listed=$(index_versions "$package")
  if grep -qxF -- "$wanted" <<<"$listed"; then
    log "fetching Debian's $package $wanted source package"
    download "$package" "$wanted" "$work/files" ||
      { log "Debian's $package $wanted, as pinned in $pins, is listed but could not be fetched: stopped (fetch it again later)"; exit 1; }
    fetched=$wanted
  elif [ -n "$required" ]; then
    log "Debian's $package source package $wanted (the version linked) is not listed (deb-src entries? apt-get update?)"
    exit 1
  else
    # Debian drops a version from its index when a newer one replaces it: the newest, which must be newer.
    fetched=$(head -n 1 <<<"$listed")
    [ -n "$fetched" ] || { log "Debian lists no version of the $package source package (deb-src entries? apt-get update?)"; exit 1; }
    if ! dpkg --compare-versions "$fetched" gt "$pinned"; then
      log "Debian does not list $package $pinned, as pinned in $pins, and its newest, $fetched, is older: stopped"
      exit 1
    fi
    download "$package" "$fetched" "$work/files" ||
      { log "Debian's $package $fetched, the newest listed, could not be fetched: stopped (fetch it again later)"; exit 1; }
    log "$package $pinned, as pinned in $pins, is no longer served: building with $fetched, the newest that is"
  fi
  if [ "$fetched" = "$pinned" ]; then
    record=$(pin_files "$package")
  else
    record=$(index_files "$package" "$fetched")
  fi
  verify_files "$work/files" "$record" || { log "Debian's $package $fetched is not what its record holds: stopped"; exit 1; }
  if [ "$(ls "$work/files" | wc -l)" -ne "$(wc -l <<<"$record")" ]; then
    log "Debian's $package $fetched has files that its record does not hold: $(ls "$work/files" | tr '\n' ' ')"
    exit 1
  fi
  { printf 'pinned=%s\nfetched=%s\n' "$pinned" "$fetched"; sed 's/^/file=/' <<<"$record"; } >"$work/files/$state_name"
  [ -z "$unpacked" ] || unpack "$work/files" "$work/tree" "$fetched"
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

# The names of the files that check verified, for what copies them.
files() {
  local status=0
  check "$1" "$2" || status=$?
  [ $status -eq 0 ] || { log "$2 does not hold Debian's $1 source package as pinned in $pins (run scripts/setup.sh)"; exit $status; }
  if [ "$(state_value "$2" fetched)" = "$(pinned_version "$1")" ]; then pin_files "$1"; else state_value "$2" file; fi | awk '{ print $3 }'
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
  files) [ $# -eq 3 ] || { echo "usage: $0 files PACKAGE FOLDER" >&2; exit 2; } ;;
  *) echo "usage: $0 check|fetch PACKAGE FOLDER [UNPACKED] | files PACKAGE FOLDER | stanza PACKAGE VERSION" >&2; exit 2 ;;
esac
shift
"$command" "$@"
