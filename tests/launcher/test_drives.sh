#!/bin/sh
# test_drives.sh map|unmap DIR WINEPREFIX: drives of the Wine prefix for tests.
#   Q: a 1 MiB tmpfs at DIR/q (writes to it fail on a full disk)
#   R: the empty folder DIR/r (a drive root to put a launcher in)
set -eu
action=$1 dir=$2 prefix=$3
case $action in
  map)
    mkdir -p "$dir/q" "$dir/r"
    # A run that died left its mount: it goes first, so every run starts empty.
    if mountpoint -q "$dir/q"; then umount "$dir/q"; fi
    if mount -t tmpfs -o size=1m tmpfs "$dir/q"; then
      ln -sfn "$dir/q" "$prefix/dosdevices/q:"
    else
      echo "cannot mount a tmpfs here: the full-disk test will be skipped" >&2
    fi
    ln -sfn "$dir/r" "$prefix/dosdevices/r:" ;;
  unmap)
    rm -f "$prefix/dosdevices/q:" "$prefix/dosdevices/r:"
    if mountpoint -q "$dir/q"; then umount "$dir/q"; fi ;;
esac
