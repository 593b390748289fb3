#!/bin/sh
# small_disk.sh mount|unmount DIR WINEPREFIX: a 1 MiB tmpfs at DIR, seen by Wine as drive Q:.
set -eu
action=$1 dir=$2 prefix=$3
link="$prefix/dosdevices/q:"
case $action in
  mount)
    mkdir -p "$dir"
    mountpoint -q "$dir" || mount -t tmpfs -o size=1m tmpfs "$dir" || {
      echo "cannot mount a tmpfs here: the full-disk test will be skipped" >&2
      exit 0
    }
    ln -sfn "$dir" "$link" ;;
  unmount)
    rm -f "$link"
    if mountpoint -q "$dir"; then umount "$dir"; fi ;;
esac
