#!/usr/bin/env bash
# parallel_signing.sh WINE_RUN WINDOWS_PACKER TEST_CHILD WINEPREFIX WORK: the packer for
# Windows signs several program files at once, and each signing command
# inherits only its own handles, so that a command that runs on holds no
# other command's output open. Four files are signed at once, a fifth after
# them: the first three files' commands wait (a minute at most) for the
# fifth one's command to begin, which can only begin once the fourth one's
# output has been read to its end. The fourth one's pipe is made while the
# first three queue to start theirs: a command that inherited it would keep
# that read waiting, and the three would wait out their minute.
set -euo pipefail
wine_run=$1 windows_packer=$2 test_child=$3 prefix=$4 work=$5
rm -rf "$work"
mkdir -p "$work/app" "$work/out" "$work/marks" "$work/cwd"
cd "$work"
fail() { echo "parallel_signing: $*" >&2; exit 1; }
to_windows() { echo "Z:$1" | tr / '\\'; }

# The payload's files are the test child, "signed" by a copy signed
# beforehand (the packer checks that the signature covers the bytes it gave);
# the launcher is signed on the Unix side, which Wine does not wait for: the
# command waits for that signing's mark to go.
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Team" -days 2 -keyout Team.key -out Team.pem >/dev/null 2>&1
osslsigncode sign -certs Team.pem -key Team.key -h sha256 -in "$test_child" -out presigned.exe >/dev/null
cp "$test_child" child.exe
for name in a.wait b.wait c.wait d.inst e.mark; do cp "$test_child" "app/$name"; done
cp "$(command -v sh)" sh.exe  # Wine starts a Unix program that cmd.exe finds by an .exe name
cat >sign_launcher.sh <<SCRIPT
PATH=/usr/bin:/bin
file=\$(printf '%s' "\$1" | sed -e 's|^[Cc]:|$prefix/drive_c|' -e 's|^[Zz]:||' | tr '\\\\' /)
osslsigncode sign -certs "$work/Team.pem" -key "$work/Team.key" -h sha256 -in "\$file" -out "\$file.signed" >/dev/null &&
  mv "\$file.signed" "\$file"
rm -f "$work/marks/launcher"
SCRIPT
marks=$(to_windows "$work/marks")
cat >sign.cmd <<SCRIPT
@echo off
if /i "%~x1"==".inst" goto copy
if /i "%~x1"==".wait" goto wait
if /i "%~x1"==".mark" goto mark
echo.>$marks\\launcher
$(to_windows "$work/sh.exe") $work/sign_launcher.sh %1
set TEST_CHILD_QUIET=1
set TEST_CHILD_UNTIL_GONE=$marks\\launcher
$(to_windows "$work/child.exe")
if exist $marks\\launcher exit /b 1
goto :eof
:wait
set TEST_CHILD_QUIET=1
set TEST_CHILD_UNTIL_GONE=$marks\\pending
$(to_windows "$work/child.exe")
if exist $marks\\pending (echo waited-out>$marks\\%~n1.waited) else (echo saw>$marks\\%~n1.waited)
goto copy
:mark
del $marks\\pending
:copy
copy /y $(to_windows "$work/presigned.exe") %1 >nul
SCRIPT
sed -i 's/$/\r/' sign.cmd

for round in $(seq "${ROUNDS:-3}"); do
  rm -f out/signed.exe marks/*.waited
  : >marks/pending
  status=0
  (cd cwd && timeout 180 "$wine_run" "$windows_packer" build "$(to_windows "$work/app")" d.inst \
     -o "$(to_windows "$work/out/signed.exe")" -q --threads 4 --sign-payload \
     --sign-command "$(to_windows "$work/sign.cmd") {file}") >packer.out 2>&1 || status=$?
  [ "$status" -ne 124 ] || fail "round $round: the packer hung: a command held another's output open"
  [ "$status" -eq 0 ] || { cat packer.out; fail "round $round: the packer failed (status $status)"; }
  [ -s out/signed.exe ] || fail "round $round: no launcher written"
  said=$(cat marks/*.waited 2>/dev/null | tr -d '\r' | tr '\n' ' ')
  [ "$said" = "saw saw saw " ] || fail "round $round: a command held another's output open; the waiting commands: $said"
done
echo "${ROUNDS:-3} rounds of four files signed at once: no command held another's output open"
rm -rf "$work"
