#!/usr/bin/env python3
"""check_reproducible_archive.py EPOCH ARCHIVE...: fails, naming the entry,
unless each .tar.gz, .zip and .deb is made as a reproducible archive is:
entries sorted folder by folder, owned by root, at the time EPOCH, with the
mode 755 (folders, programs) or 644; gzip without a name or time; no owner
ids in a zip; a .deb's members (debian-binary first) and its inner
archives alike."""
import gzip
import io
import struct
import sys
import tarfile
import time
import zipfile

problems = []


def problem(where, what):
    problems.append(f"{where}: {what}")


def folder_order(names):
    return sorted(names, key=lambda name: name.split("/"))


def check_gzip(where, data):
    if data[:2] != b"\x1f\x8b":
        return problem(where, "not gzip")
    flags, mtime = data[3], struct.unpack("<I", data[4:8])[0]
    if flags & 0x08:
        problem(where, "gzip carries a file name")
    if mtime:
        problem(where, f"gzip carries a time ({mtime})")


def check_tar(where, data, epoch):
    members = tarfile.open(fileobj=io.BytesIO(data), mode="r:").getmembers()
    names = [member.name for member in members]
    if names != folder_order(names):
        problem(where, "entries not sorted")
    for member in members:
        entry = f"{where}: {member.name}"
        if (member.uid, member.gid) != (0, 0) or member.uname not in ("root", "") or member.gname not in ("root", ""):
            problem(entry, f"owned by {member.uname}:{member.gname} ({member.uid}:{member.gid})")
        if member.mtime != epoch:
            problem(entry, f"time {member.mtime}, not {epoch}")
        allowed = (0o755,) if member.isdir() else (0o755, 0o644)
        if member.mode not in allowed:
            problem(entry, f"mode {member.mode:o}")


def check_tar_gz(where, data, epoch):
    check_gzip(where, data)
    check_tar(where, gzip.decompress(data), epoch)


def extra_ids(extra):
    ids, offset = [], 0
    while offset + 4 <= len(extra):
        field, size = struct.unpack("<HH", extra[offset:offset + 4])
        ids.append(field)
        offset += 4 + size
    return ids


def check_zip(where, data, epoch):
    entries = zipfile.ZipFile(io.BytesIO(data)).infolist()
    names = [entry.filename for entry in entries]
    if names != folder_order(names):
        problem(where, "entries not sorted")
    stamp = time.gmtime(epoch)
    expected = (stamp.tm_year, stamp.tm_mon, stamp.tm_mday, stamp.tm_hour, stamp.tm_min, stamp.tm_sec // 2 * 2)
    for entry in entries:
        name = f"{where}: {entry.filename}"
        if entry.date_time != expected:
            problem(name, f"time {entry.date_time}, not {expected}")
        owner_fields = {0x7875, 0x7855, 0x000D} & set(extra_ids(entry.extra))
        if owner_fields:
            problem(name, f"owner ids in extra fields {sorted(owner_fields)}")
        mode = (entry.external_attr >> 16) & 0o7777
        allowed = (0o755,) if entry.filename.endswith("/") else (0o755, 0o644)
        if entry.create_system != 3 or mode not in allowed:
            problem(name, f"mode {mode:o} (system {entry.create_system})")


def check_deb(where, data, epoch):
    if not data.startswith(b"!<arch>\n"):
        return problem(where, "no ar archive")
    offset, names = 8, []
    while offset < len(data):
        header = data[offset:offset + 60]
        name = header[:16].decode("ascii").rstrip().rstrip("/")
        mtime, uid, gid = (int(header[a:b]) for a, b in ((16, 28), (28, 34), (34, 40)))
        mode, size = header[40:48].decode("ascii").strip(), int(header[48:58])
        member = data[offset + 60:offset + 60 + size]
        offset += 60 + size + size % 2
        names.append(name)
        if (mtime, uid, gid, mode) != (epoch, 0, 0, "100644"):
            problem(f"{where}: {name}", f"time {mtime}, owner {uid}:{gid}, mode {mode}")
        if name.endswith(".tar.gz"):
            check_tar_gz(f"{where}: {name}", member, epoch)
        elif name != "debian-binary":
            problem(f"{where}: {name}", "a member this check does not know")
    if not names or names[0] != "debian-binary":
        problem(where, f"members {names}")


def main(arguments):
    epoch = int(arguments[0])
    for path in arguments[1:]:
        with open(path, "rb") as archive:
            data = archive.read()
        if path.endswith(".tar.gz"):
            check_tar_gz(path, data, epoch)
        elif path.endswith(".zip"):
            check_zip(path, data, epoch)
        elif path.endswith(".deb"):
            check_deb(path, data, epoch)
        else:
            problem(path, "not a .tar.gz, .zip or .deb")
    if problems:
        print("\n".join(problems[:40]), file=sys.stderr)
        sys.exit(f"{len(problems)} entries are not as a reproducible archive has them")
    print(f"{len(arguments) - 1} archives: sorted, root's, at {epoch}, modes 755 and 644, gzip without name or time")


if __name__ == "__main__":
    main(sys.argv[1:])
