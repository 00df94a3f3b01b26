#!/usr/bin/env python3
"""Writes seed inputs for the patcher's fuzz targets, made with Python's zipfile, zlib, bz2,
lzma and Debian's bsdiff. Usage: seeds.py CORPUS_DIR (creates archive/, decoders/, bsdiff/)."""
import bz2
import io
import lzma
import os
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

TEXT = b"".join(b"line %d of a patched game file\n" % i for i in range(200))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def lzma_entry(data):
    """ZIP LZMA entry: version, properties size 5, properties, raw LZMA1 stream."""
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16}]
    raw = lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
    props = lzma._encode_filter_properties(filters[0])
    return b"\x09\x14" + struct.pack("<H", len(props)) + props + raw


def lzma2_p(data):
    raw = lzma.compress(data, format=lzma.FORMAT_RAW,
                        filters=[{"id": lzma.FILTER_LZMA2, "dict_size": 1 << 16}])
    return b"\x08" + raw


def main():
    out = sys.argv[1]
    for sub in ("archive", "decoders", "bsdiff"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)

    with tempfile.TemporaryDirectory() as tmp:
        old, new = TEXT, TEXT.replace(b"line 1", b"row 1") + b"appended\n"
        write(os.path.join(tmp, "old"), old)
        write(os.path.join(tmp, "new"), new)
        subprocess.run(["bsdiff", os.path.join(tmp, "old"), os.path.join(tmp, "new"),
                        os.path.join(tmp, "patch")], check=True)
        with open(os.path.join(tmp, "patch"), "rb") as f:
            diff = f.read()
    crc = lambda d: struct.pack("<I", zlib.crc32(d))

    # archive: one per method, and one with every item kind
    for name, method in (("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED),
                         ("bzip2", zipfile.ZIP_BZIP2), ("lzma", zipfile.ZIP_LZMA)):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", compression=method) as z:
            z.writestr("data/a.txt.raw", TEXT[:2000])
            z.writestr("data/b.bin.bz2", bz2.compress(TEXT[:1000]))
            z.writestr("data/c.bin.lzma2_p", lzma2_p(TEXT[:1000]))
            z.writestr("old.bin.bsdiff_crc2", diff + crc(new) + crc(old))
            z.writestr("data/new/", b"")
            z.writestr("data/gone.delete", b"")
        write(os.path.join(out, "archive", name), buf.getvalue())

    # decoders: selector byte, 3-byte declared size, input
    def seed(selector, declared, data):
        return bytes([selector]) + struct.pack("<I", declared)[:3] + data
    sample = TEXT[:3000]
    deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
    seeds = {
        "deflate": seed(0, len(sample), deflater.compress(sample) + deflater.flush()),
        "bzip2": seed(1, len(sample), bz2.compress(sample)),
        "lzma": seed(2, len(sample), lzma_entry(sample)),
        "bz2-item": seed(3, 0, bz2.compress(sample)),
        "lzma2-item": seed(4, 0, lzma2_p(sample)),
    }
    for name, data in seeds.items():
        write(os.path.join(out, "decoders", name), data)

    # bsdiff: mode byte, 2-byte old length, old, patch
    for mode, trailer in ((0, b""), (1, crc(old)), (2, crc(new) + crc(old))):
        write(os.path.join(out, "bsdiff", "mode%d" % mode),
              bytes([mode]) + struct.pack("<H", len(old)) + old + diff + trailer)


if __name__ == "__main__":
    main()
