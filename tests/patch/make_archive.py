#!/usr/bin/env python3
"""Builds patch archives for the patcher tests with Python's zipfile.

Usage: make_archive.py RECIPE.json

The recipe is a list of archives:
  [{"path": "out.zip",
    "prefix_size": 0,          # bytes (0x5A) written before the archive
    "comment_size": 0,         # archive comment of that many bytes ("c")
    "entries": [{"name": "data/a.txt.raw",
                 "method": "stored" | "deflated" | "bzip2" | "lzma",
                 "file": "path of the data" | "text": "the data",
                 "method_field": 9}]}]  # optional: method number written into both headers
"""
import io
import json
import struct
import sys
import warnings
import zipfile

METHODS = {
    "stored": zipfile.ZIP_STORED,
    "deflated": zipfile.ZIP_DEFLATED,
    "bzip2": zipfile.ZIP_BZIP2,
    "lzma": zipfile.ZIP_LZMA,
}


def entry_data(entry):
    if "file" in entry:
        with open(entry["file"], "rb") as f:
            return f.read()
    return entry.get("text", "").encode("utf-8")


def set_method(blob, overrides):
    """Writes a method number into the local and central headers of the named entries."""
    with zipfile.ZipFile(io.BytesIO(bytes(blob))) as z:
        for info in z.infolist():
            if info.filename not in overrides:
                continue
            method = overrides[info.filename]
            struct.pack_into("<H", blob, info.header_offset + 8, method)
            pos = blob.find(b"PK\x01\x02")
            while pos >= 0:
                (offset,) = struct.unpack_from("<I", blob, pos + 42)
                if offset == info.header_offset:
                    struct.pack_into("<H", blob, pos + 10, method)
                    break
                pos = blob.find(b"PK\x01\x02", pos + 4)


def build(recipe):
    """The archive is made in memory; prefix bytes are put in front of the finished archive,
    so its offsets count from the archive's own start (as when a stub is concatenated)."""
    out = io.BytesIO()
    overrides = {}
    with zipfile.ZipFile(out, "w") as z:
        for entry in recipe.get("entries", []):
            info = zipfile.ZipInfo(entry["name"], date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = METHODS[entry.get("method", "stored")]
            z.writestr(info, entry_data(entry))
            if "method_field" in entry:
                overrides[entry["name"]] = entry["method_field"]
        z.comment = b"c" * recipe.get("comment_size", 0)
    blob = bytearray(out.getvalue())
    if overrides:
        set_method(blob, overrides)
    with open(recipe["path"], "wb") as f:
        f.write(b"\x5a" * recipe.get("prefix_size", 0))
        f.write(blob)


def main():
    warnings.simplefilter("ignore")  # duplicate names are wanted in some tests
    with open(sys.argv[1], encoding="utf-8") as f:
        for recipe in json.load(f):
            build(recipe)


if __name__ == "__main__":
    main()
