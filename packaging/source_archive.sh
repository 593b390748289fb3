#!/usr/bin/env bash
# source_archive.sh TREE SETUP_DIR VERSION OUTPUT: the release's sources, as
# payload-packer-<version>-source.tar.gz: this project's files, the Debian
# source packages of the GNU C library at the version the static Linux packer
# links and of the zstd and expat the build compiles, and a README that says how to
# rebuild the packer from them alone. The same inputs give the same bytes.
set -euo pipefail
tree=$1 setup=$2 version=$3 output=$4
name=payload-packer-$version-source
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
top=$work/$name
mkdir -p "$top/project" "$top/debian-sources"

# The project's own files: what the checkout tracks, or the tree without its
# build, set-up and history when it is no checkout.
if git -C "$tree" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$tree" && git ls-files -z --cached | while IFS= read -r -d '' file; do
     [ -f "$file" ] && printf '%s\0' "$file"
   done) | (cd "$tree" && xargs -0 cp --parents -t "$top/project")
else
  tar -C "$tree" --exclude=./build --exclude=./.setup --exclude=./.git -cf - . | tar -C "$top/project" -xf -
fi

# The GNU C library's source package at the exact version linked (LGPL 2.1
# owes it), fetched once into the set-up folder.
glibc_version=$(dpkg-query -W -f='${Version}' libc6-dev)
# Fetched into a folder of its own, then moved into place in one step: two
# packagings at once never see half a download.
cache=$setup/sources/glibc-$glibc_version
if [ ! -d "$cache" ]; then
  fetching=$(mktemp -d "$setup/sources.fetching.XXXXXX" 2>/dev/null || { mkdir -p "$setup" && mktemp -d "$setup/sources.fetching.XXXXXX"; })
  (cd "$fetching" && apt-get source --download-only -qq "glibc=$glibc_version" >"$work/fetch.log" 2>&1) || {
    cat "$work/fetch.log" >&2
    rm -rf "$fetching"
    echo "source_archive: Debian's glibc source package $glibc_version cannot be fetched (deb-src entries?)" >&2
    exit 1
  }
  mkdir -p "$setup/sources"
  mv -T "$fetching" "$cache" 2>/dev/null || rm -rf "$fetching"
fi
cp "$cache"/glibc_* "$top/debian-sources/"
# The zstd sources the build compiles into both packers and the launcher,
# and the expat sources it compiles into both packers.
cp "$setup"/zstd-src/libzstd_* "$setup"/expat-src/expat_* "$top/debian-sources/"

zstd_dsc=$(cd "$top/debian-sources" && ls libzstd_*.dsc)
expat_dsc=$(cd "$top/debian-sources" && ls expat_*.dsc)
cat >"$top/README.md" <<README
# payload-packer $version: the sources

- \`project/\`: this project's sources, as the release was built from them.
- \`debian-sources/glibc_*\`: Debian's source package of the GNU C library,
  version $glibc_version, which the Linux packer links statically
  (LGPL 2.1: you may change the library and relink the packer with it).
- \`debian-sources/libzstd_*\`: Debian's source package of zstd, which the
  packers and the launcher template are built with.
- \`debian-sources/expat_*\`: Debian's source package of expat, which the
  packers are built with.

## Rebuilding the Linux packer from this archive alone

On Debian 12 (x86-64), with the build's tools installed (the list is
\`packages\` in \`project/scripts/setup.sh\`; no Wine is needed for the packer):

    dpkg-source --no-check -x debian-sources/$zstd_dsc zstd
    dpkg-source --no-check -x debian-sources/$expat_dsc expat
    cmake -S project -B build -DCMAKE_BUILD_TYPE=Release -DQUILLARK_TESTS=OFF \\
          -DQUILLARK_SETUP_DIR="\$PWD/setup" -DZSTD_SOURCE_DIR="\$PWD/zstd" \\
          -DEXPAT_SOURCE_DIR="\$PWD/expat"
    cmake --build build --target payload-packer -j

The packer is \`build/payload-packer\`. To relink it with a changed C
library, build that library from \`debian-sources/glibc_*.dsc\`
(\`dpkg-source -x\`, then its own instructions), install its static
\`libc.a\` where the compiler finds it (or pass \`-B\` and \`-L\` in
\`CMAKE_EXE_LINKER_FLAGS\`), and build the packer again.
README

epoch=${SOURCE_DATE_EPOCH:-$(git -C "$tree" log -1 --format=%ct 2>/dev/null || echo 0)}
mkdir -p "$(dirname "$output")"
tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner -C "$work" -cf - "$name" |
  gzip -9n >"$output.partial"
mv "$output.partial" "$output"
