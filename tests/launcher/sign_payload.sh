#!/usr/bin/env bash
# sign_payload.sh WINE_RUN RUN_AND_WAIT PACKER WINDOWS_PACKER TEST_CHILD WORK: payload-packer
# build with the team's signing command (osslsigncode and a throwaway RSA
# certificate) signs the launcher and every unsigned program file of the
# folder, in copies: the launcher and each program file the launcher
# unpacks verify against that certificate, a file already signed (with this
# key or another) and every data file unpack byte for byte as they were, the
# folder is unchanged, and the child runs. Then what the packer refuses, and
# what list --signatures says (the packer for Windows, with the system's
# own cryptography, saying the same).
set -euo pipefail
wine_run=$1 run_and_wait=$2 packer=$3 windows_packer=$4 test_child=$5 work=$6
rm -rf "$work"
mkdir -p "$work/app/lib" "$work/temp" "$work/cwd" "$work/out"
cd "$work"
fail() { echo "sign_payload: $*" >&2; exit 1; }
key() {  # key NAME TYPE: a throwaway certificate and key
  if [ "$2" = rsa ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=$1" -days 2 -keyout "$1.key" -out "$1.pem" >/dev/null 2>&1
  else
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" -days 2 \
      -keyout "$1.key" -out "$1.pem" >/dev/null 2>&1
  fi
}
key Team rsa
key Vendor rsa
key Curve ec
sign_with() { echo "osslsigncode sign -certs $work/$1.pem -key $work/$1.key -h sha256 -in {file} -out {file}.signed >/dev/null && mv {file}.signed {file}"; }
presign() { osslsigncode sign -certs "$1.pem" -key "$1.key" -h sha256 -in "$2" -out "$3" >/dev/null; }

cp "$test_child" app/child.exe
cp "$test_child" app/lib/helper.dll
cp "$test_child" app/lib/plugin  # a program file without an extension
presign Team "$test_child" app/lib/presigned.dll
presign Vendor "$test_child" app/lib/vendor.dll
echo "chapter one" >app/readme.txt
head -c 100000 /dev/urandom >app/lib/data.bin
before=$(cd app && find . -type f -exec sha256sum {} + | sort)

"$packer" build app child.exe -o out/signed.exe -q --sign-payload --sign-command "$(sign_with Team)" \
  --target-template '{TEMP}\unpacked\{PRODUCT}\{VERSION}' 2>build.err || { cat build.err; fail "the build failed"; }
[ "$(cd app && find . -type f -exec sha256sum {} + | sort)" = "$before" ] || fail "the application folder changed"
[ -z "$(ls -A out | grep -v '^signed.exe$')" ] || fail "left beside the output: $(ls -A out)"
osslsigncode verify -CAfile Team.pem -in out/signed.exe >verify.txt 2>&1 || { cat verify.txt; fail "the launcher does not verify"; }

# The run: cached mode keeps what it unpacked, for the checks below.
to_windows() { echo "Z:$1" | tr / '\\'; }
output=$(cd cwd && "$wine_run" "$run_and_wait" --set "TMP=$(to_windows "$work/temp")" --set "TEMP=$(to_windows "$work/temp")" \
  "$(to_windows "$work/out/signed.exe")" | tr -d '\r')
echo "$output" | grep -q '^argc 1$' || { echo "$output"; fail "the child did not run"; }
echo "$output" | grep -q '^exit status 0 ' || { echo "$output"; fail "the child's status was not 0"; }
unpacked=$(find temp/unpacked -mindepth 2 -maxdepth 2 -type d | head -1)
[ -n "$unpacked" ] || fail "nothing unpacked"
for program in child.exe lib/helper.dll lib/plugin lib/presigned.dll; do
  osslsigncode verify -CAfile Team.pem -in "$unpacked/$program" >verify.txt 2>&1 || { cat verify.txt; fail "$program does not verify"; }
done
osslsigncode verify -CAfile Vendor.pem -in "$unpacked/lib/vendor.dll" >verify.txt 2>&1 || { cat verify.txt; fail "vendor.dll does not verify"; }
for kept in lib/presigned.dll lib/vendor.dll readme.txt lib/data.bin; do
  cmp -s "app/$kept" "$unpacked/$kept" || fail "$kept is not as it was"
done
cmp -s app/child.exe "$unpacked/child.exe" && fail "child.exe was not signed"

# What list --signatures says of the launcher, and of an unsigned one.
"$packer" list --signatures out/signed.exe >list.txt
grep -q '^6 of 6 program files are signed$' list.txt || { cat list.txt; fail "list --signatures: not all signed"; }
grep -q '^signed .*RSA .*Vendor .*lib\\vendor.dll$' list.txt || { cat list.txt; fail "list --signatures: vendor.dll"; }
(cd cwd && "$wine_run" "$windows_packer" list --signatures "$(to_windows "$work/out/signed.exe")") | tr -d '\r' >windows-list.txt
cmp -s list.txt windows-list.txt || { diff list.txt windows-list.txt; fail "the packer for Windows reads the signatures otherwise"; }
"$packer" build app child.exe -o out/unsigned.exe -q 2>unsigned.err
grep -q '^warning: 3 of 5 program files are unsigned; Smart App Control blocks them: --sign-payload$' unsigned.err ||
  { cat unsigned.err; fail "no warning about unsigned program files"; }
"$packer" list --signatures out/unsigned.exe >list.txt
grep -q '^2 of 6 program files are signed$' list.txt || { cat list.txt; fail "list --signatures of the unsigned launcher"; }
grep -q '^unsigned .* child.exe$' list.txt || { cat list.txt; fail "list --signatures: child.exe"; }

# Refused, with the file's name and nothing written.
refusals="
the command fails|sh -c 'echo no card reader >&2; exit 3' {file}|the signing command failed (status 3); it said: no card reader
it changes nothing|true {file}|the signing command changed nothing
a signature over other bytes|$(sign_with Team | sed "s|-in {file}|-in $work/app/lib/presigned.dll|")|the signature was made over other bytes
an ECC key|$(sign_with Curve)|signed with a key of type ECC (Curve); Smart App Control accepts RSA keys only
no {file}|osslsigncode sign -in in.exe -out out.exe|has no {file}
"
while IFS='|' read -r label command said; do
  [ -n "$label" ] || continue
  status=0
  "$packer" build app child.exe -o out/refused.exe -q --sign-payload --sign-command "$command" 2>refused.err || status=$?
  [ "$status" -eq 1 ] || fail "$label: status $status"
  grep -qF "$said" refused.err || { cat refused.err; fail "$label: not said: $said"; }
  [ ! -e out/refused.exe ] || fail "$label: an output was written"
  [ -z "$(ls -A out | grep -v '^signed.exe$\|^unsigned.exe$')" ] || fail "$label: left $(ls -A out)"
done <<<"$refusals"
echo "signed the launcher and every unsigned program file; every check held"
rm -rf "$work"
