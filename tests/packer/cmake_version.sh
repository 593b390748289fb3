#!/usr/bin/env bash
# cmake_version.sh LAUNCHER_CMAKE WORK_DIR: add_packed_launcher() takes a
# VERSION of one to four numbers (${PROJECT_VERSION} among them) and refuses
# any other when the project is configured, with the packer's rule; nothing
# is built, so the packer named is one that would fail if it ran.
set -euo pipefail
launcher_cmake=$1 work=$2
rm -rf "$work"
mkdir -p "$work/app"
touch "$work/app/app.exe"
fail() { echo "cmake_version: $*" >&2; exit 1; }

# configure PROJECT_LINE VERSION_ARGUMENT: the status of configuring; its output in $work/log.
configure() {
  cat >"$work/CMakeLists.txt" <<PROJECT
cmake_minimum_required(VERSION 3.16)
$1
include("$launcher_cmake")
add_packed_launcher(team_app APP_DIR app MAIN app.exe $2)
PROJECT
  rm -rf "$work/build"
  cmake -S "$work" -B "$work/build" -G "Unix Makefiles" -DQUILLARK_PACKER=/bin/false >"$work/log" 2>&1
}

accepted=(7 2.3 1.2.3 1.1.4.0 65535.65535.65535.65535 01.2)
for version in "${accepted[@]}"; do
  configure "project(team NONE)" "VERSION $version" || { cat "$work/log"; fail "VERSION $version was refused"; }
  grep -q -- " --version $version " "$work/build/CMakeFiles/team_app.dir/build.make" ||
    fail "VERSION $version does not reach the packer as written"
done
configure "project(team VERSION 1.2.3 LANGUAGES NONE)" 'VERSION ${PROJECT_VERSION}' ||
  { cat "$work/log"; fail "VERSION \${PROJECT_VERSION} of 1.2.3 was refused"; }

# Each refused, saying why: VERSION, what is wrong, what a version block holds.
refused=(
  "1.2.3.4.5|is not one to four numbers: a version block holds one to four numbers of at most 65535"
  "1.65536|has a number above 65535"
  "1.0000070000|has a number above 65535"
  "1.000001|has a number of more than five digits (the launcher reads no more)"
  "v1.2|is not one to four numbers"
  "1..2|is not one to four numbers"
  "1.2.3-rc.1|has a pre-release or build suffix ('-rc.1'), which a version block cannot hold: it holds the numbers alone (VERSION 1.2.3)"
  "1.2.3+build.7|has a pre-release or build suffix ('+build.7')"
)
for row in "${refused[@]}"; do
  version=${row%%|*} said=${row#*|}
  if configure "project(team NONE)" "VERSION $version"; then fail "VERSION $version was taken"; fi
  # CMake wraps long messages: compare with the lines joined.
  tr -s ' \n' ' ' <"$work/log" | grep -qF "VERSION '$version' $said" ||
    { cat "$work/log"; fail "VERSION $version: not refused with \"$said\""; }
done
if configure "project(team NONE)" 'VERSION ${PROJECT_VERSION}'; then fail "an empty PROJECT_VERSION was taken"; fi
grep -q "VERSION has no value" "$work/log" || { cat "$work/log"; fail "an empty PROJECT_VERSION: no reason given"; }
echo "cmake_version: ${#accepted[@]} versions taken, ${#refused[@]} refused when configuring, as the packer refuses them"
rm -rf "$work"
