#!/usr/bin/env bash
# signing_folder.sh PACKER PROGRAM WORK: what the team's signing command sees
# and what the packer takes back from it, with osslsigncode and throwaway
# RSA keys. PROGRAM is any x86-64 Windows program (the launcher template).
#   - the command signs numbered copies in a folder of the packer's own
#     (mode 0700, no link, in TMPDIR), whatever the application's names and
#     the output's folder hold: "{file}" and {file} are the same;
#   - a file of a vendor's whose signature no longer holds is named in the
#     warning; --sign-payload refuses it, named, before any command runs,
#     and signs it anew only when --resign names it (either separator, any
#     letter case); a --resign of no such file is refused;
#   - a command that leaves a link, or makes the output meanwhile, is refused;
#   - SIGTERM and SIGINT while packing or signing leave nothing and end the command;
#   - a launcher too large to sign is refused before any command runs.
set -euo pipefail
packer=$1 program=$2 work=$3
rm -rf "$work"
mkdir -p "$work/app/lib" "$work/tmp" "$work/-out"
cd "$work"
export TMPDIR="$work/tmp"
fail() { echo "signing_folder: $*" >&2; exit 1; }
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Team" -days 2 -keyout team.key -out team.pem >/dev/null 2>&1
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Vendor" -days 2 -keyout vendor.key -out vendor.pem >/dev/null 2>&1
osslsign() { echo "osslsigncode sign -certs $work/team.pem -key $work/team.key -h sha256 -in \"{file}\" -out \"{file}.signed\" >/dev/null && mv \"{file}.signed\" \"{file}\""; }

cp "$program" app/main.exe
cp "$program" 'app/lib/$(touch pwned).dll'
osslsigncode sign -certs vendor.pem -key vendor.key -h sha256 -in "$program" -out app/lib/vendor.dll >/dev/null
# A byte of the vendor's file changed after it was signed (in its code, not its headers).
printf '\x90' | dd of=app/lib/vendor.dll bs=1 seek=8192 conv=notrunc status=none

# The warning names the file whose signature does not hold, and what to do.
"$packer" build app main.exe -o plain.exe -q 2>plain.err
grep -qF 'warning: 2 of 3 program files are unsigned, 1 has a signature that does not hold (first: lib\vendor.dll)' plain.err &&
  grep -qF -- '--resign NAME for one your team changed on purpose' plain.err ||
  { cat plain.err; fail "the warning does not name the broken signature"; }

# The team's key vouches for a changed vendor's file only when told to: each
# such file named, and what to do; so is a --resign that names no such file.
undecided="
without --resign|--sign-payload|lib\\vendor.dll: its signature was made over other bytes than the file's|say so with --resign NAME for each
a name of no file|--sign-payload --resign lib/vendor.dll --resign lib/nothing.dll|--resign lib/nothing.dll: no file of the payload has that name|
an unsigned file|--sign-payload --resign lib/vendor.dll --resign MAIN.EXE|--resign MAIN.EXE: it carries no signature|
"
while IFS='|' read -r label options said also; do
  [ -n "$label" ] || continue
  status=0
  # shellcheck disable=SC2086
  "$packer" build app main.exe -o -out/x.exe -q $options --sign-command "touch $work/ran # {file}" 2>undecided.err ||
    status=$?
  [ "$status" -eq 1 ] || { cat undecided.err; fail "$label: status $status"; }
  grep -qF -- "$said" undecided.err && grep -qF -- "$also" undecided.err || { cat undecided.err; fail "$label: not said: $said"; }
  [ ! -e ran ] || fail "$label: a signing command ran"
  [ -z "$(ls -A -- -out)" ] && [ -z "$(ls -A tmp)" ] || fail "$label: left $(ls -A -- -out tmp)"
done <<<"$undecided"

# What the command sees: a recording command around osslsigncode.
record="echo \"{file} \$(stat -c '%a %F %U' \"\$(dirname \"{file}\")\") \$([ -L \"\$(dirname \"{file}\")\" ] && echo link)\" >>$work/seen.txt && $(osslsign)"
"$packer" build app main.exe --output=-out/x.exe --sign-payload --resign 'LIB/Vendor.DLL' --sign-command "$record" 2>build.err ||
  { cat build.err; fail "the signed build failed"; }
[ ! -e pwned ] && [ ! -e -out/pwned ] && [ ! -e app/pwned ] || fail "a name reached the shell as a command"
grep -qF 'signed anew, as --resign asks, 1 program file whose signature did not hold: lib\vendor.dll' build.err ||
  { cat build.err; fail "no summary of the file signed anew"; }
[ "$(wc -l <seen.txt)" -eq 4 ] || { cat seen.txt; fail "not four files signed (three program files and the launcher)"; }
while read -r file mode kind owner link; do
  [[ "$file" =~ ^$work/tmp/payload_packer_[0-9a-f]{12}\.signing/[0-9]+\.(exe|dll)$ ]] || fail "handed the command $file"
  [ "$mode $kind $owner" = "700 directory $(id -un)" ] && [ -z "${link:-}" ] || fail "the signing folder was $mode $kind $owner $link"
done <seen.txt
[ -z "$(ls -A tmp)" ] || fail "the signing folder stayed: $(ls -A tmp)"
[ "$(ls -A -- -out)" = x.exe ] || fail "left beside the output: $(ls -A -- -out)"
"$packer" list --signatures -- -out/x.exe >list.txt
grep -q '^4 of 4 program files are signed$' list.txt || { cat list.txt; fail "not every program file of the launcher is signed"; }

# Refused: a command that leaves a link in the file's place, one that makes the output meanwhile.
refusals="
a link|$(osslsign) && mv \"{file}\" \"{file}.real\" && ln -s \"{file}.real\" \"{file}\"|left no regular file of this user
the output made meanwhile|$(osslsign) && echo planted >$work/-out/refused.exe|refused.exe exists; -f overwrites it
"
while IFS='|' read -r label command said; do
  [ -n "$label" ] || continue
  rm -f -- -out/refused.exe
  status=0
  "$packer" build app main.exe -o -out/refused.exe -q --sign-command "$command" 2>refused.err || status=$?
  [ "$status" -eq 1 ] || { cat refused.err; fail "$label: status $status"; }
  grep -qF "$said" refused.err || { cat refused.err; fail "$label: not said: $said"; }
  [ -z "$(ls -A tmp)" ] || fail "$label: the signing folder stayed"
done <<<"$refusals"
[ "$(cat -- -out/refused.exe)" = planted ] || fail "the output made meanwhile was replaced"

# Stopped while packing, then while signing: nothing stays, the command ends.
head -c 300000000 /dev/urandom >app/lib/large.bin
stopped() {  # stopped SIGNAL STATUS WAIT_FOR [build options...]
  local signal=$1 expected=$2 wait_for=$3
  shift 3
  rm -f pids.txt
  "$packer" build app main.exe -o -out/stopped.exe -q --level 19 "$@" 2>stopped.err &
  local pid=$!
  for _ in $(seq 300); do
    eval "$wait_for" && break
    sleep 0.1
  done
  eval "$wait_for" || fail "$signal: the packer never got there"
  kill -s "$signal" "$pid"
  local status=0
  wait "$pid" || status=$?
  [ "$status" -eq "$expected" ] || { cat stopped.err; fail "$signal: status $status, not $expected"; }
  [ "$(ls -A -- -out)" = x.exe$'\n'refused.exe ] || [ "$(ls -A -- -out | sort | tr '\n' ' ')" = "refused.exe x.exe " ] ||
    fail "$signal: left beside the output: $(ls -A -- -out)"
  [ -z "$(ls -A tmp)" ] || fail "$signal: left in TMPDIR: $(ls -A tmp)"
  if [ -s pids.txt ]; then
    sleep 0.5
    while read -r command_pid; do
      # Gone, or ended and waiting to be reaped by whoever adopted it.
      state=$(ps -o stat= -p "$command_pid" 2>/dev/null || true)
      [ -z "$state" ] || [[ "$state" == Z* ]] || fail "$signal: the signing command $command_pid runs on ($state)"
    done <pids.txt
  fi
}
stopped TERM 143 'ls -A -- -out | grep -q partial'
stopped INT 130 'ls -A -- -out | grep -q partial'
stopped TERM 143 '[ -s pids.txt ]' --sign-payload --resign 'lib\vendor.dll' --sign-command "echo \$\$ >>$work/pids.txt; exec sleep 60 # {file}"
rm app/lib/large.bin

# Too large to sign: refused before any command runs (a sparse payload past 4 GiB).
python3 - "$work/huge.bin" <<'PY'
import sys
with open(sys.argv[1], "wb") as f:
    f.write(b"QJX" + bytes([0x28, 0xB5, 0x2F, 0xFD, 0x04, 0x00]))  # a frame header: window, checksum, no size
    f.truncate((4 << 30) + (1 << 20))
PY
status=0
"$packer" build --payload huge.bin --no-verify -o -out/huge.exe --sign-command "touch $work/ran # {file}" 2>huge.err || status=$?
[ "$status" -eq 1 ] || { cat huge.err; fail "a launcher past 4 GiB: status $status"; }
grep -qF 'cannot be signed' huge.err || { cat huge.err; fail "a launcher past 4 GiB: not said why"; }
[ ! -e ran ] || fail "the signing command ran for a launcher that cannot be signed"
[ ! -e -out/huge.exe ] || fail "a launcher past 4 GiB was written"
echo "the signing command saw only the packer's own files; every refusal and stop held"
cd /
rm -rf "$work"
