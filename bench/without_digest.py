#!/usr/bin/env python3
"""without_digest.py LAUNCHER OUTPUT: a copy of LAUNCHER whose locator names
no digest (the older locator form), so that the scale benchmark can time the
same launcher with and without the payload's digest. Only the locator's tag
and its resource's size change; the payload after the image stays."""
import struct
import sys

data = bytearray(open(sys.argv[1], "rb").read())
tag_at = data.find(b"QJXOVERLAY2")
if tag_at < 0:
    sys.exit("no locator that names a digest")
pe = struct.unpack_from("<I", data, 0x3C)[0]
sections, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
optional = pe + 24
resource_rva = struct.unpack_from("<I", data, optional + 112 + 2 * 8)[0]


def file_offset(rva):
    for i in range(sections):
        at = optional + optional_size + 40 * i
        virtual, raw_size, raw = struct.unpack_from("<III", data, at + 12)
        if virtual <= rva < virtual + raw_size:
            return raw + rva - virtual
    sys.exit("RVA %#x lies in no section" % rva)


base = file_offset(resource_rva)


def entry(directory, wanted):
    named, numbered = struct.unpack_from("<HH", data, base + directory + 12)
    for i in range(named + numbered):
        name, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
        if wanted is None or name == wanted:
            return target & 0x7FFFFFFF
    sys.exit("no resource entry %s" % wanted)


data_entry = base + entry(entry(entry(0, 10), 27), None)
assert file_offset(struct.unpack_from("<I", data, data_entry)[0]) == tag_at
struct.pack_into("<I", data, data_entry + 4, 3 + 8 + 8 + 8)
data[tag_at + 3:tag_at + 11] = b"OVERLAY1"
open(sys.argv[2], "wb").write(data)
