#!/usr/bin/env python3
"""Reads a patch archive with Python's zipfile and, with --apply ROOT, applies it to ROOT.

An independent reading of the patch format, used by the mkpatch tests beside patch-apply:
every entry must be stored (method 0) with a matching CRC-32 (zipfile checks it on read);
items are applied by their names as the launcher's patcher does: "X.delete" deletes file X,
"D/.delete" removes the empty folder D, "D/" makes folder D, "X.kind" writes X from the data of
kind raw, bz2, lzma2_p or bsdiff/bsdiff_crc/bsdiff_crc2 (BSDIFF40 with the CRC-32 trailer).

Prints one line per entry: "<method> <size> <name>". Exits 1 with a message on any fault.
"""
import bz2
import lzma
import os
import struct
import sys
import zipfile
import zlib


def fail(message):
    print("zipcheck: " + message, file=sys.stderr)
    sys.exit(1)


def number(buf, at):
    """The format's 8-byte number: low 4 bytes as signed 32-bit, sign in bit 7 of byte 7."""
    value = struct.unpack_from("<i", buf, at)[0]
    return -value if buf[at + 7] & 0x80 else value


def one_bz2_stream(data):
    d = bz2.BZ2Decompressor()
    out = d.decompress(data)
    if not d.eof:
        fail("bzip2 stream ends early")
    return out


def bspatch(old, patch, mode):
    if len(patch) < 32 or patch[:8] != b"BSDIFF40":
        fail("bad BSDIFF40 magic")
    if mode >= 1 and zlib.crc32(old) != struct.unpack_from("<I", patch, len(patch) - 4)[0]:
        fail("old CRC-32 differs")
    c, d, size = number(patch, 8), number(patch, 16), number(patch, 24)
    if c < 0 or d < 0 or size < 0 or 32 + c + d > len(patch):
        fail("bad BSDIFF40 header")
    ctrl = one_bz2_stream(patch[32:32 + c])
    diff = one_bz2_stream(patch[32 + c:32 + c + d])
    extra = one_bz2_stream(patch[32 + c + d:])  # the trailer follows the stream's end mark
    if len(ctrl) % 24:
        fail("control stream not a whole number of triples")
    new = bytearray()
    old_pos = di = ei = 0
    for t in range(0, len(ctrl), 24):
        x, y, z = number(ctrl, t), number(ctrl, t + 8), number(ctrl, t + 16)
        if x < 0 or y < 0 or len(new) + x + y > size:
            fail("control triple out of range")
        chunk = bytearray(diff[di:di + x])
        if len(chunk) != x:
            fail("diff stream too short")
        for i in range(x):
            if 0 <= old_pos + i < len(old):
                chunk[i] = (chunk[i] + old[old_pos + i]) & 0xFF
        new += chunk
        di += x
        old_pos += x
        piece = extra[ei:ei + y]
        if len(piece) != y:
            fail("extra stream too short")
        new += piece
        ei += y
        old_pos += z
    if len(new) != size:
        fail("new size %d, header says %d" % (len(new), size))
    if mode == 2 and zlib.crc32(new) != struct.unpack_from("<I", patch, len(patch) - 8)[0]:
        fail("new CRC-32 differs")
    return bytes(new)


def lzma2_p(data):
    if len(data) < 2:
        return b""
    p = data[0]
    if p > 40:
        fail("dictionary byte above 40")
    dict_size = 0xFFFFFFFF if p == 40 else (2 + p % 2) << (p // 2 + 11)
    d = lzma.LZMADecompressor(format=lzma.FORMAT_RAW,
                              filters=[{"id": lzma.FILTER_LZMA2, "dict_size": dict_size}])
    out = d.decompress(data[1:])
    if not d.eof:
        fail("LZMA2 stream ends early")
    if d.unused_data:
        fail("bytes after the LZMA2 stream")
    return out


def apply_item(root, name, data):
    path = name.replace("\\", "/")
    if path.endswith("/.delete"):
        os.rmdir(os.path.join(root, path[:-8]))
        return
    if path.endswith(".delete"):
        os.remove(os.path.join(root, path[:-7]))
        return
    parts = path.split("/")
    for i in range(1, len(parts)):
        os.makedirs(os.path.join(root, *parts[:i]), exist_ok=True)
    if path.endswith("/"):
        return
    target, _, kind = path.rpartition(".")
    full = os.path.join(root, target)
    if kind == "raw":
        content = data
    elif kind == "bz2":
        content = one_bz2_stream(data)
    elif kind == "lzma2_p":
        content = lzma2_p(data)
    elif kind in ("bsdiff", "bsdiff_crc", "bsdiff_crc2"):
        with open(full, "rb") as f:
            old = f.read()
        content = bspatch(old, data, {"bsdiff": 0, "bsdiff_crc": 1, "bsdiff_crc2": 2}[kind])
    else:
        fail("unknown item kind: " + name)
    with open(full, "wb") as f:
        f.write(content)


def main():
    args = sys.argv[1:]
    root = None
    if len(args) == 3 and args[1] == "--apply":
        root = args[2]
    elif len(args) != 1:
        fail("usage: zipcheck.py ARCHIVE [--apply ROOT]")
    with zipfile.ZipFile(args[0]) as z:
        if z.comment:
            fail("archive has a comment")
        for info in z.infolist():
            if info.compress_type != zipfile.ZIP_STORED:
                fail("entry not stored: " + info.filename)
            data = z.read(info)  # checks the CRC-32
            print("%d %d %s" % (info.compress_type, len(data), info.filename))
            if root is not None:
                apply_item(root, info.filename, data)


if __name__ == "__main__":
    main()
