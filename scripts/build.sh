#!/usr/bin/env bash
# Configures and builds the host and Windows sides (run scripts/setup.sh first).
# A build folder configured before keeps its generator; a new one gets Makefiles.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUILLARK_BUILD_DIR:-$repo/build}

# The sources the build compiles, as the set-up fetched, checked and unpacked
# them: an edited or stale tree stops the build here, naming the file.
setup_dir=${QUILLARK_SETUP_DIR:-$repo/.setup}
for entry in libzstd=zstd expat=expat; do
  "$repo/scripts/debian_sources.sh" check "${entry%%=*}" "$setup_dir/${entry#*=}-src" "$setup_dir/${entry#*=}" || {
    echo "build: $setup_dir/${entry#*=} is not Debian's ${entry%%=*} source package as pinned and unpacked: run scripts/setup.sh" >&2
    exit 1
  }
done

generator=()
[ -f "$build_dir/CMakeCache.txt" ] || generator=(-G "Unix Makefiles")
echo "build: configuring $build_dir"
cmake -S "$repo" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  ${QUILLARK_SETUP_DIR:+-DQUILLARK_SETUP_DIR="$QUILLARK_SETUP_DIR"} >/dev/null
echo "build: building the packer, then the launcher, the demo and the tests (the Windows side)"
cmake --build "$build_dir" -j "$(nproc)"
