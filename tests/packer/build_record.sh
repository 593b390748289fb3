#!/usr/bin/env bash
# build_record.sh BUILD SOURCE WORK: the build-environment record
# (release/payload-packer.buildinfo) names every Debian package whose bytes
# reach the binaries, at the installed version: each that a link of the
# Linux packer, the Windows packer or the launcher template reads a file of
# (their links done again with the linker's --trace) and each that a header
# they were compiled with comes from (the compilers' dependency files); the
# packer's SBOM gives each linked library the version the record gives its
# package; and the record's revision is a commit of the checkout.
set -euo pipefail
build=$1 source=$2 work=$3
record=$build/release/payload-packer.buildinfo sbom=$build/release/payload-packer.cdx.json
rm -rf "$work"
mkdir -p "$work"
fail() { echo "build_record: $*" >&2; exit 1; }
[ -f "$record" ] || fail "no $record"

# "package version" for each package the record names.
sed -n '/^Installed-Build-Depends:$/,/^[^ ]/{s/^ \([^ ]*\) (= \([^)]*\)),\{0,1\}$/\1 \2/p}' "$record" >"$work/named"
[ -s "$work/named" ] || fail "the record names no Installed-Build-Depends"

# The files named on standard input that exist, each once, links resolved.
existing_files() { { xargs -r realpath -e 2>/dev/null || true; } | sort -u; }

# traced_link SUBBUILD DIR TARGET: the target's link, run again with
# --trace into the scratch folder, from where the build runs it.
traced_link() {
  local sub=$1 dir=$2 target=$3 command
  if [ -f "$sub/build.ninja" ]; then
    command=$(ninja -C "$sub" -t commands "$target" | tail -n 1)
    dir=$sub
  else
    command=$(tail -n 1 "$dir/CMakeFiles/$target.dir/link.txt")
  fi
  command=$(printf '%s' "$command" | sed -e "s# -o [^ ]*# -o $work/$target.linked#" -e 's# -Wl,--out-implib,[^ ]*##g')
  (cd "$dir" && eval "$command -Wl,--trace") 2>&1 | grep -o '^/[^(]*' | sed 's/:$//' || true
}
{
  traced_link "$build" "$build/src/packer" payload-packer
  traced_link "$build/windows" "$build/windows/src/packer" payload-packer
  traced_link "$build/template" "$build/template/src/launcher" launcher_template
} | existing_files >"$work/linked-files"
grep -q 'libc\.a$' "$work/linked-files" || fail "the traced links read no libc.a: $(head -5 "$work/linked-files")"

# The headers: every system file the binaries' objects depend on.
object_dependencies() {
  local sub=$1
  shift
  if [ -f "$sub/build.ninja" ]; then
    ninja -C "$sub" -t deps | awk -v wanted="$*" '
      /^[^ ]/ { keep = 0; n = split(wanted, w, " "); for (i = 1; i <= n; i++) if (index($0, w[i]) == 1) keep = 1; next }
      keep && /^    \// { print $1 }'
  else
    local dir
    for dir in "$@"; do
      find "$sub/$dir" \( -name '*.o.d' -o -name '*.obj.d' \) -exec cat {} + 2>/dev/null
    done | tr ' \\' '\n\n' | grep '^/usr/' || true
  fi
}
{
  object_dependencies "$build" src/packer
  object_dependencies "$build/windows" src/packer CMakeFiles/zstd_
  object_dependencies "$build/template" src/launcher CMakeFiles/zstd_
} | grep '^/usr/' | existing_files >"$work/header-files"
[ -s "$work/header-files" ] || fail "no dependency files name a system header"

# Each file's package, and the record's version of it.
for list in linked-files header-files; do
  { xargs -r dpkg -S <"$work/$list" 2>/dev/null || true; } | cut -d: -f1 | tr ',' '\n' | sed 's/ //g' | sort -u \
    >"$work/$list.packages"
  while read -r package; do
    installed=$(dpkg-query -W -f='${Version}' "$package")
    recorded=$(awk -v p="$package" '$1 == p { print $2 }' "$work/named")
    [ -n "$recorded" ] || fail "the record does not name $package, which $list of the binaries come from"
    [ "$recorded" = "$installed" ] || fail "the record names $package $recorded, but $installed is installed"
  done <"$work/$list.packages"
done
echo "the links read files of: $(tr '\n' ' ' <"$work/linked-files.packages")"
echo "the headers come from: $(tr '\n' ' ' <"$work/header-files.packages")"

# The SBOM's linked libraries, at the record's versions of their packages.
python3 - "$sbom" "$work/named" <<'EOF'
import json, sys
sbom = json.load(open(sys.argv[1]))
named = dict(line.split() for line in open(sys.argv[2]))
packages = {"glibc": "libc6-dev", "libgcc": "libgcc-12-dev", "libstdc++": "libstdc++-12-dev", "openssl": "libssl-dev",
            "fmt": "libfmt-dev", "cli11": "libcli11-dev", "stb": "libstb-dev", "nlohmann-json": "nlohmann-json3-dev",
            "mingw-w64": "mingw-w64-x86-64-dev", "gcc-mingw-w64": "g++-mingw-w64-x86-64-posix"}
libraries = {c["bom-ref"]: c["version"] for c in sbom["components"] if c["type"] == "library"}
missing = sorted(set(packages) - set(libraries))
if missing:
    sys.exit(f"the SBOM names no {missing}")
for ref, package in packages.items():
    if libraries[ref] != named.get(package):
        sys.exit(f"the SBOM gives {ref} {libraries[ref]}, the record {package} {named.get(package)}")
print(f"the SBOM's {len(libraries)} libraries carry the record's versions")
EOF

revision=$(sed -n 's/^Source-Revision: //p' "$record")
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$source" cat-file -e "$revision^{commit}" 2>/dev/null || fail "the record's revision $revision is no commit here"
fi
sed -n '/^Source-Packages:$/,/^[^ S]/p' "$record" | grep -q '^ expat ' || fail "the record names no expat source package"
echo "the record: revision $revision, $(wc -l <"$work/named") packages"
rm -rf "$work"
