#!/usr/bin/env bash
# failed_flush.sh WINE_RUN RUN_AND_WAIT CACHED_LAUNCHER FS_SOURCE WORK: a cached
# copy whose files cannot be flushed (a file system whose fsync fails, as a
# failing disk's or a network share's may) gets no completion record: the
# run goes on from its own copy, says so, and the next start unpacks again.
# Exits 77 (skipped) where no FUSE file system can be mounted.
set -euo pipefail
wine_run=$1 run_and_wait=$2 launcher=$3 fs_source=$4 work=$5
rm -rf "$work"
mkdir -p "$work/backing" "$work/mount" "$work/cwd"
fail() { echo "failed_flush: $*" >&2; exit 1; }
cc -O2 -o "$work/failing_flush_fs" "$fs_source" $(pkg-config --cflags --libs fuse3) ||
  { echo "failed_flush: cannot build the FUSE file system (libfuse3-dev)"; exit 77; }
"$work/failing_flush_fs" "$work/backing" "$work/mount" 2>"$work/fs.err" &
fs_pid=$!
unmount() {
  fusermount3 -u "$work/mount" 2>/dev/null || umount "$work/mount" 2>/dev/null || true
  kill "$fs_pid" 2>/dev/null || true
  wait "$fs_pid" 2>/dev/null || true
}
trap unmount EXIT
for _ in $(seq 50); do mountpoint -q "$work/mount" && break; sleep 0.1; done
mountpoint -q "$work/mount" || { cat "$work/fs.err"; echo "failed_flush: no FUSE mount here"; exit 77; }
mkdir "$work/mount/temp"
to_windows() { echo "Z:$1" | tr / '\\'; }
for start in first second; do
  output=$(cd "$work/cwd" && "$wine_run" "$run_and_wait" --set "TMP=$(to_windows "$work/mount/temp")" \
    --set "TEMP=$(to_windows "$work/mount/temp")" --set TEST_CHILD_REMOVE_FEEDBACK_MS=0 \
    "$(to_windows "$launcher")" 2>"$work/err.txt" | tr -d '\r')
  echo "$output" | grep -q '^argc 1$' || { echo "$output"; cat "$work/err.txt"; fail "$start start: the child did not run"; }
  echo "$output" | grep -q '^exit status 0 ' || { echo "$output"; fail "$start start: the status was not 0"; }
  grep -q "couldn't put the unpacked copy in place" "$work/err.txt" "$work/cwd"/* 2>/dev/null ||
    echo "$output" | grep -q "couldn't put the unpacked copy in place" ||
    { echo "$output"; cat "$work/err.txt"; fail "$start start: not said that the copy stays the run's own"; }
  records=$(find "$work/backing" -name '.onefile_complete' | wc -l)
  [ "$records" -eq 0 ] || fail "$start start: a record says a copy is whole whose files did not reach the disk"
done
echo "a copy whose flush failed got no record, and each start unpacked and ran"
