#!/usr/bin/env bash
# signing.sh [RUNS]: payload-packer build on the benchmark's folder alone,
# and with --sign-payload (osslsigncode and a throwaway RSA certificate as
# the signing command) on every core and on one; medians of RUNS. Prints
# figures; it is not a test.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUILLARK_BUILD_DIR:-$repo/build}
runs=${1:-3}
app=$build_dir/bench-app
[ -d "$app" ] || "$build_dir/bench/make_bench_app" "$build_dir/windows/bench/bench_child.exe" "$app" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:3072 -nodes -subj "/CN=Bench Signer" -days 2 -keyout "$work/key.pem" \
  -out "$work/cert.pem" >/dev/null 2>&1
sign="osslsigncode sign -certs $work/cert.pem -key $work/key.pem -h sha256 -in {file} -out {file}.signed >/dev/null && mv {file}.signed {file}"
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
timed() {
  for ((i = 0; i < runs; ++i)); do
    /usr/bin/time -f %e "$build_dir/payload-packer" build "$app" Quillark.exe -o "$work/out.exe" -f -q "$@" 2>&1 |
      grep -v '^warning' | tail -1
  done | median
}
programs=$("$build_dir/payload-packer" list --signatures "$app" | tail -1)
printf 'The benchmark folder: %s files; %s\n\n' "$(find "$app" -type f | wc -l)" "$programs"
printf '| build | time (s) |\n|---|---|\n'
printf '| alone | %s |\n' "$(timed)"
printf '| --sign-payload, every core (%s threads) | %s |\n' "$(nproc)" "$(timed --sign-payload --sign-command "$sign")"
printf '| --sign-payload, one thread | %s |\n' "$(timed --sign-payload --sign-command "$sign" --threads 1)"
# --threads also sets the compressor's: the same build unsigned on one thread shows signing's part.
printf '| alone, one thread | %s |\n' "$(timed --threads 1)"
