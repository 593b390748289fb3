#!/usr/bin/env python3
"""normalize_archive.py EPOCH ARCHIVE...: rewrites each .tar.gz, .zip or .deb
in place so that its bytes follow from its files alone: entries sorted by
name, folder by folder (as GNU tar's --sort=name), every time EPOCH
(SOURCE_DATE_EPOCH), owned by root (0:0), with the mode rwxr-xr-x for
directories and programs and rw-r--r-- for the rest, and gzip without a
name or time. A .deb keeps its members' order (dpkg reads
debian-binary first); its control and data archives are rewritten alike.
CPack's archives otherwise carry the packing user's ids and the umask's
modes, and CPack 3.25 has no setting for either."""
import gzip
import io
import lzma
import stat
import sys
import tarfile
import time
import zipfile


def fixed_mode(mode, is_directory):
    return 0o755 if is_directory or mode & 0o111 else 0o644


def normalized_tar(data, epoch):
    """The bytes of an uncompressed tar with the same entries, normalized."""
    source = tarfile.open(fileobj=io.BytesIO(data), mode="r:")
    members = sorted(source.getmembers(), key=lambda member: member.name.split("/"))
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:", format=tarfile.GNU_FORMAT) as target:
        for member in members:
            content = source.extractfile(member) if member.isfile() else None
            member.uid = member.gid = 0
            member.uname = member.gname = "root"
            member.mtime = epoch
            member.mode = fixed_mode(member.mode, member.isdir())
            member.pax_headers = {}
            target.addfile(member, content)
    return out.getvalue()


def gzipped(data):
    out = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=out, mtime=0) as stream:
        stream.write(data)
    return out.getvalue()


def normalized_tar_gz(data, epoch):
    return gzipped(normalized_tar(gzip.decompress(data), epoch))


def normalized_zip(data, epoch):
    source = zipfile.ZipFile(io.BytesIO(data))
    stamp = time.gmtime(epoch)[:6]
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as target:
        for entry in sorted(source.infolist(), key=lambda info: info.filename.split("/")):
            is_directory = entry.filename.endswith("/")
            mode = fixed_mode(entry.external_attr >> 16, is_directory)
            info = zipfile.ZipInfo(entry.filename, date_time=stamp)
            info.create_system = 3  # Unix: the mode below is read
            info.external_attr = ((stat.S_IFDIR if is_directory else stat.S_IFREG) | mode) << 16
            if is_directory:
                info.external_attr |= 0x10  # the MS-DOS directory bit
                target.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                target.writestr(info, source.read(entry), compresslevel=9)
    return out.getvalue()


def normalized_deb(data, epoch):
    if not data.startswith(b"!<arch>\n"):
        raise ValueError("no ar archive")
    out = bytearray(b"!<arch>\n")
    offset = 8
    while offset < len(data):
        header = data[offset:offset + 60]
        name = header[:16].decode("ascii").rstrip()
        size = int(header[48:58].decode("ascii"))
        member = data[offset + 60:offset + 60 + size]
        offset += 60 + size + (size % 2)
        bare = name.rstrip("/")
        if bare.endswith(".tar.gz"):
            member = normalized_tar_gz(member, epoch)
        elif bare.endswith(".tar.xz"):
            member = lzma.compress(normalized_tar(lzma.decompress(member), epoch), preset=6)
        elif bare.endswith(".tar"):
            member = normalized_tar(member, epoch)
        out += (f"{name:<16}{epoch:<12}{0:<6}{0:<6}{100644:<8}{len(member):<10}").encode("ascii") + b"`\n"
        out += member
        if len(member) % 2:
            out += b"\n"
    return bytes(out)


def main(arguments):
    if len(arguments) < 2 or not arguments[0].isdigit():
        sys.exit("usage: normalize_archive.py EPOCH ARCHIVE...")
    epoch = int(arguments[0])
    for path in arguments[1:]:
        with open(path, "rb") as archive:
            data = archive.read()
        if path.endswith(".tar.gz"):
            rewritten = normalized_tar_gz(data, epoch)
        elif path.endswith(".zip"):
            rewritten = normalized_zip(data, epoch)
        elif path.endswith(".deb"):
            rewritten = normalized_deb(data, epoch)
        else:
            sys.exit(f"normalize_archive.py: {path}: not a .tar.gz, .zip or .deb")
        with open(path, "wb") as archive:
            archive.write(rewritten)


if __name__ == "__main__":
    main(sys.argv[1:])
