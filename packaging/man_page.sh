#!/usr/bin/env bash
# man_page.sh PACKER OUTPUT: the packer's man page, made by help2man from its
# own --help and --version, with every command's --help as a section of its
# own, so that the page says what the packer says and never drifts; the
# sections that no --help holds (the template's variables, the statuses,
# examples, the environment and the files) follow.
set -euo pipefail
packer=$1 output=$2
include=$(mktemp)
trap 'rm -f "$include"' EXIT
# A command's help as it goes into the page, unfilled (.nf) below a
# subsection, which man indents by 7 columns: each line wrapped to 73, so
# that the page fits 80 columns; an option's description goes on under its
# own start, as the help's continuation lines do.
reflow() {
  python3 -c '
import re, sys, textwrap
width = 73
for line in sys.stdin.read().splitlines():
    if len(line) <= width:
        print(line)
        continue
    option = re.match(r"^(\s*\S.*?\s{2,})(\S.*)$", line)
    if option and len(option.group(1)) <= width // 2:
        lead, text = option.groups()
    else:
        lead = re.match(r"^\s*", line).group(0)
        text = line[len(lead):]
    lines = textwrap.wrap(text, width=width - len(lead), break_long_words=False, break_on_hyphens=False)
    print(lead + lines[0])
    for rest in lines[1:]:
        print(" " * len(lead) + rest)
'
}
# The footer takes the version alone: the whole --version line does not fit
# beside the date and the title at 80 columns.
version=$("$packer" --version | sed -n 's/^payload-packer \([0-9][0-9.]*\).*/\1/p')
{
  echo "[COMMANDS]"
  for command in build pack list verify identity extract manifest; do
    echo ".SS $command"
    echo ".nf"
    "$packer" "$command" --help | reflow | sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/" | sed 1d
    echo ".fi"
  done
  cat <<'ROFF'
[TARGET TEMPLATE]
The \fB\-\-target\-template\fR names the folder a launcher unpacks into on the
user's machine. It starts with a folder variable and may use \e or / between
its parts. Its variables, expanded when the launcher starts:
.TP
.B {TEMP}
the user's temporary folder (%TEMP%)
.TP
.B {HOME}
the user's profile folder
.TP
.B {CACHE_DIR}
the user's local application data folder (%LOCALAPPDATA%)
.TP
.B {PROGRAM}
the launcher's path as it was started
.TP
.B {PROGRAM_BASE}
the same without its .exe
.TP
.B {PID}
the launcher's process id
.TP
.B {TIME}
the time of the start, in 100-nanosecond ticks
.TP
.BR {COMPANY} ", " {PRODUCT} ", " {VERSION}
the product's identity, as \fB\-\-company\fR, \fB\-\-product\fR and
\fB\-\-version\fR give it (the version as written, but a fourth 0 dropped)
.PP
With {PID} and {TIME} (the default, {TEMP}\eonefile_{PID}_{TIME}) every start
unpacks into a fresh folder and removes it at the end. Without them, as in
{CACHE_DIR}\e{COMPANY}\e{PRODUCT}\e{VERSION}, the launcher is in cached mode:
the first start of a version unpacks it once, later starts run the copy, and
an upgrade links the files the version before holds unchanged.
[EXIT STATUS]
.TP
.B 0
the command did what it was asked
.TP
.B 1
a refusal or a failure, named on standard error; nothing is written, partial
or whole
.TP
.B 2
a usage error: an unknown command or option, or a missing argument
.PP
A launcher that \fBbuild\fR makes ends with its program's own status; with 2
when it fails itself (its message on standard output), and with 0xC000013A
when Ctrl+C, a console close or the end of the session cut the run short.
[EXAMPLES]
Pack a folder into a launcher:
.PP
.nf
    payload\-packer build app bin/app.exe \-o zephyr.exe \e
        \-\-product "Zephyr Notes" \-\-company "Brightwell Labs" \e
        \-\-version 2.3.0.7 \-\-icon icon.png \-\-splash splash.png
.fi
.PP
A cached-mode launcher, unpacked once per version:
.PP
.nf
    payload\-packer build app bin/app.exe \-o zephyr.exe \e
        \-\-target\-template '{CACHE_DIR}\e{COMPANY}\e{PRODUCT}\e{VERSION}'
.fi
.PP
Check a launcher, list its files, and take them out again:
.PP
.nf
    payload\-packer verify zephyr.exe
    payload\-packer list zephyr.exe
    payload\-packer extract zephyr.exe unpacked/
.fi
.PP
Start a manifest of your own from the one a build writes:
.PP
.nf
    payload\-packer manifest \-\-product Zephyr \-o zephyr.manifest
    payload\-packer build app bin/app.exe \-o zephyr.exe \-\-product Zephyr \e
        \-\-manifest zephyr.manifest
.fi
[ENVIRONMENT]
.TP
.B TMPDIR
where \fBbuild \-\-sign\-command\fR makes its private signing folder (/tmp
when it is unset or its path holds more than letters, digits and / . _ :).
.TP
.B SOURCE_DATE_EPOCH
when set, the launcher's PE time stamp (seconds since 1970); otherwise the
stamp is derived from the launcher's own bytes. Either way the same inputs
give the same launcher, byte for byte, on any machine and at any time.
[FILES]
.TP
.I <prefix>/lib/cmake/PayloadPacker/PayloadPackerConfig.cmake
the CMake package: \fBfind_package(PayloadPacker)\fR gives
\fBadd_packed_launcher()\fR
.TP
.I <prefix>/share/doc/payload\-packer/README.md
building a launcher, the two unpacking modes, what the launcher guarantees,
and what the packed program sees
[SEE ALSO]
The README that comes with the packer: building a launcher, signing it, the two unpacking modes.
ROFF
} >"$include"
help2man --no-info --no-discard-stderr --name "makes single-file Windows launchers and checks their payloads" \
  --version-string "$version" --include "$include" --output "$output" "$packer"
