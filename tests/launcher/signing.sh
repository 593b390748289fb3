#!/usr/bin/env bash
# signing.sh WINE_RUN RUN_AND_WAIT LAUNCHER WORK_DIR: signs a copy of the
# launcher with Authenticode (a throwaway certificate made here with
# openssl), checks that the signature verifies, and runs the signed copy: it
# must still find its payload, unpack it and run its child.
set -euo pipefail
wine_run=$1 run_and_wait=$2 launcher=$3 work=$4
rm -rf "$work"
mkdir -p "$work/temp" "$work/cwd"
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Quillark test signing" -days 2 \
  -keyout key.pem -out certificate.pem >/dev/null 2>&1
osslsigncode sign -certs certificate.pem -key key.pem -n "Quillark" -h sha256 \
  -in "$launcher" -out signed.exe >/dev/null
osslsigncode verify -CAfile certificate.pem -in signed.exe >verify.txt 2>&1 || { cat verify.txt; exit 1; }
grep -q "Signature verification: ok" verify.txt || { cat verify.txt; exit 1; }

to_windows() { echo "Z:$1" | tr / '\\'; }
cd "$work/cwd"
output=$("$wine_run" "$run_and_wait" --set "TMP=$(to_windows "$work/temp")" --set "TEMP=$(to_windows "$work/temp")" \
  --set TEST_CHILD_REMOVE_FEEDBACK_MS=0 "$(to_windows "$work/signed.exe")" | tr -d '\r')
echo "$output" | grep -q '^argc 1$' || { echo "the signed launcher's child did not run:"; echo "$output"; exit 1; }
echo "$output" | grep -q '^exit status 0 ' || { echo "$output"; exit 1; }
[ -z "$(ls -A "$work/temp")" ] || { echo "left behind:"; ls -la "$work/temp"; exit 1; }
echo "signed, verified, and the signed launcher ran its child"
rm -rf "$work"
