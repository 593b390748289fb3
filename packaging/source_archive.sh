#!/usr/bin/env bash
# source_archive.sh TREE SETUP_DIR RELEASE_DIR VERSION OUTPUT: the release's
# sources, as payload-packer-<version>-source.tar.gz: this project's files
# at the commit the build was made from, the Debian source packages of the
# GNU C library at the version the static Linux packer links and of the
# zstd and expat the build compiles, the build-environment record, and a
# README that says how to rebuild the packer from them alone and in which
# environment that gives the same bytes. The same inputs give the same bytes.
set -euo pipefail
tree=$1 setup=$2 release=$3 version=$4 output=$5
name=payload-packer-$version-source
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
top=$work/$name
mkdir -p "$top/project" "$top/debian-sources"

# The project's own files, as the commit that the build-environment record
# names holds them (git archive: the index and the files on disk play no
# part), or the tree without its build, set-up and history when it is no checkout.
record=$release/payload-packer.buildinfo
[ -f "$record" ] || { echo "source_archive: no $record: build the project first" >&2; exit 1; }
field() { sed -n "s/^$1: //p" "$record"; }
revision=$(field Source-Revision) tree_state=$(field Source-Tree)
epoch=$(field Source-Date-Epoch | cut -d' ' -f1)
epoch=${SOURCE_DATE_EPOCH:-$epoch}
if [ "$revision" != unknown ] && git -C "$tree" cat-file -e "$revision^{commit}" 2>/dev/null; then
  git -C "$tree" archive --format=tar "$revision" | tar -C "$top/project" -xf -
else
  tar -C "$tree" --exclude=./build --exclude=./.setup --exclude=./.git -cf - . | tar -C "$top/project" -xf -
fi
cp "$record" "$top/payload-packer.buildinfo"

# The GNU C library's source package at the exact version linked (LGPL 2.1
# owes it), and the zstd and expat sources the build compiles into both
# packers (and zstd into the launcher): as the set-up fetched them, each
# checked against its pin (glibc fetched now when the machine's libc6-dev
# moved since), and exactly the files that check verified.
sources=$tree/scripts/debian_sources.sh
glibc_version=$(dpkg-query -W -f='${Version}' libc6-dev)
"$sources" fetch glibc "$setup/glibc-src"
for entry in glibc=glibc libzstd=zstd expat=expat; do
  package=${entry%%=*} folder=$setup/${entry#*=}-src
  unpacked=()
  [ "$package" = glibc ] || unpacked=("$setup/${entry#*=}")
  "$sources" check "$package" "$folder" "${unpacked[@]}" ||
    { echo "source_archive: $folder is not Debian's $package source package as pinned: run scripts/setup.sh" >&2; exit 1; }
  names=$("$sources" files "$package" "$folder") || exit 1
  while IFS= read -r file; do
    cp -- "$folder/$file" "$top/debian-sources/"
  done <<<"$names"
done

zstd_dsc=$(cd "$top/debian-sources" && ls libzstd_*.dsc)
expat_dsc=$(cd "$top/debian-sources" && ls expat_*.dsc)
if [ "$tree_state" = clean ]; then
  provenance="- \`project/\`: this project's sources at commit $revision, from which the release
  was built (its tree had no uncommitted changes)."
elif [ "$revision" = unknown ]; then
  provenance="- \`project/\`: this project's sources, taken from a tree that was no git
  checkout: no commit names them."
else
  provenance="- \`project/\`: this project's sources at commit $revision.
  **The release was built from a tree with uncommitted changes** (the files
  that \`Source-Changes\` in \`payload-packer.buildinfo\` lists), which this
  archive does not hold: a packer rebuilt from it may differ from the released one."
fi
compilers=$(sed -n '/^Compilers:$/,/^[^ C]/{/^ /p}' "$record" | sed 's/^ /    /')
cat >"$top/README.md" <<README
# payload-packer $version: the sources

$provenance
- \`payload-packer.buildinfo\`: the build-environment record: the commit, the
  compilers, and the exact version of every Debian package whose bytes
  reach the packers.
- \`debian-sources/glibc_*\`: Debian's source package of the GNU C library,
  version $glibc_version, which the Linux packer links statically
  (LGPL 2.1: you may change the library and relink the packer with it).
- \`debian-sources/libzstd_*\`: Debian's source package of zstd, which the
  packers and the launcher template are built with.
- \`debian-sources/expat_*\`: Debian's source package of expat, which the
  packers are built with.

## The environment that gives the same bytes

Debian 12 on x86-64 with each package that \`Installed-Build-Depends\` in
\`payload-packer.buildinfo\` names at exactly that version, these compilers

$compilers

and SOURCE_DATE_EPOCH=$epoch (the archives' entry times): in that environment
the steps below give the released Linux packer byte for byte, in any build
folder and checkout path. Another version of one of those packages (a point
release of the C library, say) may give other bytes; the packer still works
the same.

## Rebuilding the Linux packer from this archive alone

On Debian 12 (x86-64), with the build's tools installed (the list is
\`packages\` in \`project/scripts/setup.sh\`; no Wine is needed for the packer):

    dpkg-source -x debian-sources/$zstd_dsc zstd
    dpkg-source -x debian-sources/$expat_dsc expat
    cmake -S project -B build -DCMAKE_BUILD_TYPE=Release -DQUILLARK_TESTS=OFF \\
          -DQUILLARK_SETUP_DIR="\$PWD/setup" -DZSTD_SOURCE_DIR="\$PWD/zstd" \\
          -DEXPAT_SOURCE_DIR="\$PWD/expat"
    cmake --build build --target payload-packer -j

\`dpkg-source -x\` checks every file against the SHA-256 and size that its
\`.dsc\` records and stops at one that differs. It checks the \`.dsc\`'s own
signature only when it finds Debian's keyring (the \`debian-keyring\`
package: then add \`--require-valid-signature\`); without it, it warns and
goes on: then check the files against the digests that Debian's Sources
index gave when the release was made, which
\`project/packaging/debian-sources.pins\` holds. \`sha256sum debian-sources/*\`
must print, for each file, the digest of the \`Checksums-Sha256\` line that
names it in its package's stanza there (for a version that
\`payload-packer.buildinfo\` says differs from its pin: in Debian 12's
Sources index, \`apt-cache showsrc\`).

The packer is \`build/payload-packer\`. To relink it with a changed C
library, build that library from \`debian-sources/glibc_*.dsc\`
(\`dpkg-source -x\`, then its own instructions), install its static
\`libc.a\` where the compiler finds it (or pass \`-B\` and \`-L\` in
\`CMAKE_EXE_LINKER_FLAGS\`), and build the packer again.
README

mkdir -p "$(dirname "$output")"
tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX --format=gnu \
  -C "$work" -cf - "$name" | gzip -9n >"$output.partial"
mv "$output.partial" "$output"
