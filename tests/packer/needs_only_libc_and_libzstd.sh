#!/usr/bin/env bash
# needs_only_libc_and_libzstd.sh PACKER: fails unless PACKER needs no shared library but
# the C library's own (libc, libm, the loader) and libzstd, which every
# Debian and Ubuntu system has, so that it runs on a machine without the
# other packages it was built with.
set -euo pipefail
needed=$(objdump -p "$1" | awk '/NEEDED/ {print $2}')
[ -n "$needed" ] || { echo "objdump found no NEEDED entries in $1" >&2; exit 1; }
for library in $needed; do
  case $library in
    libc.so.*|libm.so.*|ld-linux-x86-64.so.*|libzstd.so.1) echo "needs $library" ;;
    *) echo "$1 needs $library, which a machine without the build's packages lacks" >&2; exit 1 ;;
  esac
done
