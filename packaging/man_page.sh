#!/usr/bin/env bash
# man_page.sh PACKER OUTPUT: the packer's man page, made by help2man from its
# own --help and --version, with every command's --help as a section of its
# own, so that the page says what the packer says and never drifts.
set -euo pipefail
packer=$1 output=$2
include=$(mktemp)
trap 'rm -f "$include"' EXIT
{
  echo "[COMMANDS]"
  for command in build pack list verify identity; do
    echo ".SS $command"
    echo ".nf"
    "$packer" "$command" --help | sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/" | sed 1d
    echo ".fi"
  done
  echo "[SEE ALSO]"
  echo "The README that comes with the packer: building a launcher, signing it, the two unpacking modes."
} >"$include"
help2man --no-info --no-discard-stderr --name "makes single-file Windows launchers and checks their payloads" \
  --include "$include" --output "$output" "$packer"
