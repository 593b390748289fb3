#!/usr/bin/env bash
# release.sh HOST_BUILD WINE_RUN CHILD_APP WORK: the release as a team gets it.
# CPack makes the three packages from the finished build; then:
#  - each holds what the table below says;
#  - the Linux packer has no dynamic section and runs alone in an empty root
#    (chroot), where it writes the same launcher as the .zip's packer under Wine;
#  - the .deb, unpacked into a scratch root (never this machine's own), gives a
#    packer that runs, its man page, and a CMake package with which a project
#    of its own, outside this tree, makes a launcher whose child runs under Wine;
#  - that project repacks when a file of its folder is removed or renamed, and
#    the package works from a multiarch library folder too.
set -euo pipefail
build=$1 wine_run=$2 child_app=$3 work=$4
source=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$work"
mkdir -p "$work/packages" "$work/cwd"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
linux=payload-packer-$version-linux-x86_64 windows=payload-packer-$version-windows-x86_64
deb=payload-packer_${version}_amd64.deb sources=payload-packer-$version-source
fail() { echo "release: $*" >&2; exit 1; }

# What each package must hold.
table="
$linux.tar.gz  $linux/bin/payload-packer
$linux.tar.gz  $linux/share/man/man1/payload-packer.1.gz
$linux.tar.gz  $linux/lib/cmake/PayloadPacker/PayloadPackerConfig.cmake
$linux.tar.gz  $linux/lib/cmake/PayloadPacker/launcher.cmake
$linux.tar.gz  $linux/share/doc/payload-packer/README.md
$linux.tar.gz  $linux/share/doc/payload-packer/LICENSE
$linux.tar.gz  $linux/share/doc/payload-packer/third-party/zstd.txt
$linux.tar.gz  $linux/share/doc/payload-packer/third-party/expat.txt
$linux.tar.gz  $linux/share/doc/payload-packer/third-party/glibc-LGPL-2.1.txt
$linux.tar.gz  $linux/share/doc/payload-packer/third-party/OpenSSL.txt
$deb           ./usr/bin/payload-packer
$deb           ./usr/share/man/man1/payload-packer.1.gz
$deb           ./usr/share/doc/payload-packer/copyright
$deb           ./usr/share/doc/payload-packer/changelog.gz
$deb           ./usr/share/doc/payload-packer/payload-packer.cdx.json
$deb           ./usr/share/doc/payload-packer/payload-packer.buildinfo
$deb           ./usr/lib/cmake/PayloadPacker/PayloadPackerConfig.cmake
$deb           ./usr/share/doc/payload-packer/LICENSE
$deb           ./usr/share/doc/payload-packer/third-party/libstdc++.txt
$windows.zip   $windows/payload-packer.exe
$windows.zip   $windows/README.md
$windows.zip   $windows/LICENSE
$windows.zip   $windows/third-party/mingw-w64.txt
$windows.zip   $windows/third-party/zstd.txt
$windows.zip   $windows/third-party/expat.txt
$windows.zip   $windows/payload-packer.cdx.json
$windows.zip   $windows/payload-packer.buildinfo
$sources.tar.gz $sources/README.md
$sources.tar.gz $sources/project/CMakeLists.txt
$sources.tar.gz $sources/payload-packer.buildinfo
"
list() {
  case $1 in
    *.deb) dpkg-deb -c "$work/packages/$1" | awk '{print $6}' ;;
    *) (cd "$work/packages" && cmake -E tar tf "$1") ;;
  esac
}
# Each listing whole, before it is searched (an early grep would cut the pipe).
for package in "$linux.tar.gz" "$deb" "$windows.zip" "$sources.tar.gz"; do
  list "$package" >"$work/$package.list"
done
while read -r package entry; do
  [ -n "$package" ] || continue
  grep -qxF "$entry" "$work/$package.list" || fail "$package lacks $entry"
done <<<"$table"
grep -q 'payload-packer$' "$work/$windows.zip.list" && fail "the .zip carries the Linux packer"
[ -f "$work/packages/payload-packer-$version.cdx.json" ] || fail "no bill of materials beside the packages"
[ -f "$work/packages/payload-packer-$version.buildinfo" ] || fail "no build-environment record beside the packages"
echo "the packages hold what they must: $(cd "$work/packages" && stat -c '%n %s' * | tr '\n' ' ')"

# The Linux packer alone in an empty root.
(cd "$work" && tar xzf "packages/$linux.tar.gz")
packer=$work/$linux/bin/payload-packer
readelf -d "$packer" | grep -q 'There is no dynamic section' || fail "the Linux packer has a dynamic section"
root=$work/empty-root
mkdir -p "$root"
cp "$packer" "$root/payload-packer"
cp -r "$child_app" "$root/app"
chroot "$root" /payload-packer build /app child.exe -o /out/team.exe -q --product "Team App" 2>&1 && fail "wrote into a missing folder"
mkdir -p "$root/out"
chroot "$root" /payload-packer build /app child.exe -o /out/team.exe -q --product "Team App" --level 9
[ "$(ls "$root")" = "$(printf 'app\nout\npayload-packer')" ] || fail "the empty root holds more than it was given: $(ls "$root")"

# The .zip's packer under Wine, on the same folder, writes the same bytes.
(cd "$work" && cmake -E tar xf "packages/$windows.zip")
to_windows() { echo "Z:$1" | tr / '\\'; }
mkdir -p "$work/windows-out"  # the same file name: the version block carries it
(cd "$work/cwd" && "$wine_run" "$work/$windows/payload-packer.exe" build "$(to_windows "$root/app")" child.exe \
   -o "$(to_windows "$work/windows-out/team.exe")" -q --product "Team App" --level 9)
cmp "$root/out/team.exe" "$work/windows-out/team.exe" || fail "the static packer and the .zip's packer wrote different launchers"

# The bills of materials name what the release ships by its SHA-256: the
# packages' own copy each binary, the copy beside the packages each archive
# too (the same document, its version 2); both valid CycloneDX.
schema=$(sed -n 's/^QUILLARK_SETUP_DIR:PATH=//p' "$build/CMakeCache.txt")/cyclonedx-schema
inner=$work/$linux/share/doc/payload-packer/payload-packer.cdx.json beside=$work/packages/payload-packer-$version.cdx.json
/usr/bin/python3 -W ignore "$source/tests/packer/validate_sbom.py" "$schema" "$inner" "$beside" >/dev/null ||
  fail "a bill of materials of the release is not valid CycloneDX"
cmp -s "$inner" "$work/$windows/payload-packer.cdx.json" || fail "the .tar.gz and the .zip carry different bills of materials"
/usr/bin/python3 - "$inner" "$beside" "$work" "$linux" "$windows" "$deb" "$sources" "$build" <<'PY' || fail "a bill of materials misnames what the release ships"
import hashlib, json, pathlib, sys
inner, beside = (json.loads(pathlib.Path(p).read_text()) for p in sys.argv[1:3])
work, linux, windows, deb, sources, build = pathlib.Path(sys.argv[3]), *sys.argv[4:8], pathlib.Path(sys.argv[8])
def digests(document):
    return {c["name"]: c["hashes"][0]["content"] for c in document["components"] if c["type"] == "file"}
def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()
shipped = {"bin/payload-packer": work / linux / "bin/payload-packer", "payload-packer.exe": work / windows / "payload-packer.exe",
           "launcher-template.exe": build / "template/launcher-template.exe"}
archives = {name: work / "packages" / name for name in (f"{linux}.tar.gz", deb, f"{windows}.zip", f"{sources}.tar.gz")}
for document, files in ((inner, shipped), (beside, {**shipped, **archives})):
    named = digests(document)
    for name, path in files.items():
        if named.get(name) != sha256(path):
            sys.exit(f"release: {name} is named with {named.get(name)}, the file's SHA-256 is {sha256(path)}")
if beside["serialNumber"] != inner["serialNumber"] or beside["version"] != 2 or set(digests(inner)) & set(archives):
    sys.exit("release: the copy beside the packages is not the packages' own document with the archives added")
PY
echo "the bills of materials name each binary and archive by its SHA-256"

# The .deb in a scratch root: the packer, its man page, the CMake package.
deb_root=$work/deb-root
dpkg -x "$work/packages/$deb" "$deb_root"
cmp -s "$inner" "$deb_root/usr/share/doc/payload-packer/payload-packer.cdx.json" ||
  fail "the .deb and the .tar.gz carry different bills of materials"
cmp -s "$packer" "$deb_root/usr/bin/payload-packer" || fail "the .deb's packer is not the one its bill of materials names"
"$deb_root/usr/bin/payload-packer" --version | grep -q "payload-packer $version" || fail "the .deb's packer does not run"
man_page=$deb_root/usr/share/man/man1/payload-packer.1.gz
for section in COMMANDS '"TARGET TEMPLATE"' '"EXIT STATUS"' EXAMPLES ENVIRONMENT FILES; do
  zcat "$man_page" | grep -q "^\.SH $section" || fail "the man page has no $section"
done
# At 80 columns the footer holds the version, the date and the title apart,
# and no line of the page is wider.
zcat "$man_page" | MANWIDTH=80 man -l - 2>/dev/null >"$work/man-80.txt"
footer=$(tail -n 1 "$work/man-80.txt")
case $footer in
  "payload-packer $version "*" PAYLOAD-PACKER(1)") ;;
  *) fail "the man page's footer reads: $footer" ;;
esac
wide=$(python3 -c 'import sys; print("\n".join(l for l in open(sys.argv[1], encoding="utf-8").read().splitlines() if len(l) > 80))' \
       "$work/man-80.txt")
[ -z "$wide" ] || fail "the man page has $(printf '%s\n' "$wide" | wc -l) lines wider than 80 columns, such as: $(printf '%s\n' "$wide" | head -n 3)"
# The README in the packages stands alone: none of this tree's own steps,
# and what a team and its application's developers need.
readme=$deb_root/usr/share/doc/payload-packer/README.md
for needed in "## Exit statuses" "## Two modes" "OSTRAL_ONEFILE_DIRECTORY" "_splash_feedback.tmp" "rmdir /s"; do
  grep -qF "$needed" "$readme" || fail "the packages' README lacks $needed"
done
if grep -nE 'scripts/|QUILLARK_|in-tree' "$readme"; then fail "the packages' README holds this tree's own steps"; fi
# lintian: no errors (its warnings and notes are printed).
lintian "$work/packages/$deb" >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
if grep -q '^E:' "$work/lintian.txt"; then fail "lintian finds errors in the .deb"; fi
# The team's project names its folder and icon relative to itself, as for
# add_executable(), and builds from anywhere; its version is its project's.
project=$work/team-project
mkdir -p "$project/assets"
cp -r "$child_app" "$project/app"
cp "$source/resources/splash.png" "$project/assets/icon.png"
cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(team_app VERSION 1.2.3 LANGUAGES NONE)
find_package(PayloadPacker 1.1 REQUIRED)
add_packed_launcher(team_app APP_DIR app MAIN child.exe ICON assets/icon.png
                    PRODUCT_NAME "Team App" COMPANY "Team" VERSION ${PROJECT_VERSION})
CMAKE
(cd "$work/cwd" && cmake -S "$project" -B "$project/build" -DCMAKE_PREFIX_PATH="$deb_root/usr") >"$work/team.log" 2>&1 ||
  { cat "$work/team.log"; fail "the team's project does not configure"; }
(cd "$work/cwd" && cmake --build "$project/build") >>"$work/team.log" 2>&1 ||
  { cat "$work/team.log"; fail "the team's project does not build"; }
launcher=$project/build/team_app.exe
[ -f "$launcher" ] || fail "the team's project made no launcher"
status=0
(cd "$work/cwd" && TEST_CHILD_EXIT=42 "$wine_run" "$launcher" >"$work/child.out" 2>&1) || status=$?
[ "$status" -eq 42 ] || { cat "$work/child.out"; fail "the team's launcher ended with $status, not its child's 42"; }
grep -rq --include=build.make --include=build.ninja -- "--version 1.2.3 " "$project/build" ||
  fail "the project's version 1.2.3 did not reach the packer as written"
echo "a project of its own made $(stat -c %s "$launcher") bytes of launcher with the .deb's CMake package; its child ran"

# A file of the folder removed, then one renamed (mv keeps its time): each
# rebuild packs again, with both generators, and ships no stale name.
packed_names() { "$deb_root/usr/bin/payload-packer" list "$1" | awk '{print $2}' | sort | tr '\n' ' '; }
for generator in "Unix Makefiles" Ninja; do
  tree=$work/stale-$RANDOM
  mkdir -p "$tree"
  cp -r "$project/app" "$project/assets" "$project/CMakeLists.txt" "$tree/"
  cp "$project/app/child.exe" "$tree/app/extra.dll"
  cp "$project/app/child.exe" "$tree/app/old-name.dll"
  cmake -S "$tree" -B "$tree/build" -G "$generator" -DCMAKE_PREFIX_PATH="$deb_root/usr" >>"$work/team.log" 2>&1 &&
    cmake --build "$tree/build" >>"$work/team.log" 2>&1 || { cat "$work/team.log"; fail "$generator: no first build"; }
  rm "$tree/app/extra.dll"
  cmake --build "$tree/build" >>"$work/team.log" 2>&1 || { cat "$work/team.log"; fail "$generator: no rebuild"; }
  case " $(packed_names "$tree/build/team_app.exe")" in
    *" extra.dll "*) fail "$generator: the launcher still ships a removed file" ;;
  esac
  mv "$tree/app/old-name.dll" "$tree/app/new-name.dll"
  cmake --build "$tree/build" >>"$work/team.log" 2>&1 || { cat "$work/team.log"; fail "$generator: no rebuild"; }
  names=" $(packed_names "$tree/build/team_app.exe")"
  case $names in *" old-name.dll "*) fail "$generator: a renamed file ships under its old name" ;; esac
  case $names in *" new-name.dll "*) ;; *) fail "$generator: a renamed file is missing: $names" ;; esac
done
echo "removed and renamed files repack with Makefiles and Ninja"

# The package in a /usr layout with a multiarch library folder
# (lib/x86_64-linux-gnu), as a distribution installs it: the config finds
# the packer from its own place.
multi=$work/multiarch-root/usr
config_dir=$multi/lib/x86_64-linux-gnu/cmake/PayloadPacker
mkdir -p "$multi/bin" "$config_dir"
cp "$deb_root/usr/bin/payload-packer" "$multi/bin/"
cp "$deb_root/usr/lib/cmake/PayloadPacker/launcher.cmake" "$config_dir/"
cmake -DOUT="$config_dir" -DLIBDIR=lib/x86_64-linux-gnu -DBINDIR=bin -DVERSION="$version" -DSOURCE="$source" \
  -P "$source/packaging/package_config.cmake"
# (A project without languages has no library architecture to search by:
# the folder is named.)
cmake -S "$project" -B "$project/build-multiarch" -DPayloadPacker_DIR="$config_dir" >>"$work/team.log" 2>&1 &&
  cmake --build "$project/build-multiarch" >>"$work/team.log" 2>&1 ||
  { cat "$work/team.log"; fail "the package does not work from a multiarch library folder"; }
[ -f "$project/build-multiarch/team_app.exe" ] || fail "no launcher from the multiarch layout"
echo "the package works from lib/x86_64-linux-gnu"
rm -rf "$work"
