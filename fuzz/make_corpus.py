#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Usage: python3 fuzz/make_corpus.py   (needs Debian's bsdiff for the BSDIFF40 seeds)

Every seed is small (at most a few kilobytes) and made the same way on every run, so the files
only change when this script does. Files in corpus/<target>/ whose names start with "crash-"
are reproducers of findings (also kept under fuzz/crashes/) and are left alone.
"""
import bz2
import io
import lzma
import os
import struct
import subprocess
import tempfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

TEXT = b"The quick brown fox jumps over the lazy dog. " * 8
# Also the content of "old.bin" in the patch_archive target's game root (patch_archive.cpp).
BINARY = bytes((i * 37 + 11) % 256 for i in range(700))
SAMPLES = [b"", b"a", b"hello, patch\n", TEXT, BINARY]
LINES = b"".join(b"line %d of a patched game file\n" % i for i in range(200))


def mixed(n, seed):
    """n bytes of mostly repeated text with scattered pseudo-random bytes (fixed by seed)."""
    out = bytearray(n)
    x = (seed * 2654435761 + 1) & 0xFFFFFFFF
    for i in range(n):
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF if (x >> 24) % 7 == 0 else b"patch data "[(i // 3) % 11]
    return bytes(out)


def le32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def clear(target):
    folder = os.path.join(CORPUS, target)
    if os.path.isdir(folder):
        for name in os.listdir(folder):
            if not name.startswith("crash-"):
                os.remove(os.path.join(folder, name))


# --- patch ------------------------------------------------------------------------------

def raw_deflate(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def zip_lzma(data):
    # The ZIP LZMA entry: version, properties size, properties, raw LZMA stream (zipfile's own).
    c = zipfile.LZMACompressor()
    return c.compress(data) + c.flush()


def lzma2_item(data, p):
    dict_size = (2 + (p & 1)) << (p // 2 + 11)
    raw = lzma.compress(data, format=lzma.FORMAT_RAW,
                        filters=[{"id": lzma.FILTER_LZMA2, "dict_size": max(dict_size, 4096)}])
    return bytes([p]) + raw


def zip_lzma_props(data):
    # The same with an older version field and explicit properties (a 64 KiB dictionary).
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16}]
    props = lzma._encode_filter_properties(filters[0])
    raw = lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
    return b"\x09\x14" + struct.pack("<H", len(props)) + props + raw


def bsdiff(old, new):
    """Debian's bsdiff patch from old to new (neither may be empty)."""
    with tempfile.TemporaryDirectory() as tmp:
        old_p, new_p, patch_p = (os.path.join(tmp, n) for n in ("old", "new", "patch"))
        with open(old_p, "wb") as f:
            f.write(old)
        with open(new_p, "wb") as f:
            f.write(new)
        subprocess.run(["bsdiff", old_p, new_p, patch_p], check=True)
        with open(patch_p, "rb") as f:
            return f.read()


def archive(entries, comment=b"", prefix=b""):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data, method in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 2, 3, 4, 6))
            info.compress_type = method
            z.writestr(info, data)
        z.comment = comment
    return prefix + out.getvalue()


def patch_seeds():
    for t in ("patch_archive", "patch_deflate", "patch_bzip2", "patch_lzma", "patch_lzma2",
              "patch_bsdiff"):
        clear(t)
    methods = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED,
               "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}
    for name, method in methods.items():
        write("patch_archive", f"{name}.zip",
              archive([("data/a.txt.raw", TEXT, method), ("data/empty.raw", b"", method)]))
    write("patch_archive", "mixed.zip", archive(
        [("a.raw", b"hello", zipfile.ZIP_STORED), ("b.bz2", bz2.compress(TEXT), zipfile.ZIP_STORED),
         ("c.raw", BINARY[:200], zipfile.ZIP_DEFLATED), ("d.raw", TEXT[:90], zipfile.ZIP_LZMA),
         ("dir/", b"", zipfile.ZIP_STORED), ("\u00e9t\u00e9.raw", b"x", zipfile.ZIP_STORED)]))
    write("patch_archive", "comment_prefix.zip",
          archive([("a.raw", b"abc", zipfile.ZIP_DEFLATED)], comment=b"c" * 40, prefix=b"Z" * 64))
    write("patch_archive", "empty.zip", archive([]))
    # Every item kind, applied to the target's game root (which holds "old.bin" = BINARY): each
    # method for every entry, and one method per entry with a diff whose CRCs are wrong.
    new_bin = BINARY.replace(b"\x0b", b"\x0c") + LINES[:300]
    diff = bsdiff(BINARY, new_bin)
    crcs = le32(zlib.crc32(new_bin)) + le32(zlib.crc32(BINARY))
    for name, method in methods.items():
        write("patch_archive", f"items_{name}.zip", archive(
            [("data/a.txt.raw", LINES[:2000], method), ("data/b.bin.bz2", bz2.compress(LINES[:1000]), method),
             ("data/c.bin.lzma2_p", lzma2_item(LINES[:1000], 8), method),
             ("old.bin.bsdiff_crc2", diff + crcs, method), ("data/new/", b"", method),
             ("data/a.txt.delete", b"", method), ("data/gone.delete", b"", method)]))
    diff = bsdiff(BINARY, mixed(3500, 52))
    write("patch_archive", "items_per_entry.zip", archive(
        [("d/a.raw", mixed(2000, 53), zipfile.ZIP_DEFLATED),
         ("d/b.bz2", bz2.compress(mixed(2000, 54)), zipfile.ZIP_STORED),
         ("d/c.lzma2_p", lzma2_item(mixed(2000, 55), 8), zipfile.ZIP_BZIP2),
         ("old.bin.bsdiff", diff, zipfile.ZIP_LZMA),
         ("old.bin.bsdiff_crc2", diff + le32(0) + le32(0), zipfile.ZIP_STORED),
         ("d/e/", b"", zipfile.ZIP_STORED), ("d/gone.delete", b"", zipfile.ZIP_STORED)]))

    for i, data in enumerate(SAMPLES):
        write("patch_deflate", f"deflate{i}", le32(len(data)) + raw_deflate(data))
        write("patch_bzip2", f"entry{i}", b"\x00" + le32(len(data)) + bz2.compress(data))
        write("patch_bzip2", f"item{i}", b"\x01" + le32(len(data)) + bz2.compress(data))
        write("patch_lzma", f"lzma{i}", le32(len(data)) + zip_lzma(data))
        write("patch_lzma2", f"lzma2_{i}", lzma2_item(data, i))
    for name, data in (("lines", LINES[:3000]), ("mixed", mixed(4000, 61))):
        write("patch_deflate", name, le32(len(data)) + raw_deflate(data, 9))
        write("patch_bzip2", f"entry_{name}", b"\x00" + le32(len(data)) + bz2.compress(data))
        write("patch_bzip2", f"item_{name}", b"\x01" + le32(0) + bz2.compress(data))
        write("patch_lzma", name, le32(len(data)) + zip_lzma(data))
        write("patch_lzma", f"{name}_props", le32(len(data)) + zip_lzma_props(data))
        write("patch_lzma2", name, lzma2_item(data, 8))
    write("patch_deflate", "stored_block", le32(5) + raw_deflate(b"12345", 0))
    write("patch_deflate", "short", le32(100) + raw_deflate(b"12345"))
    write("patch_lzma", "eos_marker", le32(len(TEXT)) + zip_lzma(TEXT)[:9] + lzma.compress(
        TEXT, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 4096}]))
    write("patch_lzma2", "big_dict", lzma2_item(TEXT, 24))
    write("patch_lzma2", "bad_dict", bytes([40]) + b"\x01\x00\x00")
    write("patch_lzma2", "uncompressed_chunk", bytes([0]) + b"\x01\x00\x04hello\x00")
    write("patch_bzip2", "two_streams", b"\x01" + le32(8) + bz2.compress(b"abcd") + bz2.compress(b"efgh"))

    # BSDIFF40 from Debian's bsdiff (which cannot map an empty file); the CRC modes read the new
    # and the old file's CRC-32 from the patch's last 8 bytes.
    pairs = [(b"o", b"new file"), (TEXT, TEXT.replace(b"fox", b"cat")), (BINARY, BINARY[100:] + b"tail"),
             (b"same", b"same"), (TEXT[:100], b"n"),
             (LINES, LINES.replace(b"line 1", b"row 1") + b"appended\n"),
             (mixed(3000, 62), mixed(3300, 63))]
    for i, (old, new) in enumerate(pairs):
        patch = bsdiff(old, new)
        crcs = le32(zlib.crc32(new)) + le32(zlib.crc32(old))
        for mode in (0, 1, 2):
            body = patch if mode == 0 else patch + crcs
            write("patch_bsdiff", f"pair{i}_mode{mode}",
                  bytes([mode]) + struct.pack("<H", len(old)) + old + body)


# --- zun --------------------------------------------------------------------------------

SERVER = """  <server>
    <id>{id}</id>
    <name raw_name="{raw}">{name}</name>
    <category sort="2">PvE</category>
    <crowdness sort="3">busy</crowdness>
    <open sort="1">open</open>
    <ip>{ip}</ip>
    <port>{port}</port>
    <permission_mask>{mask}</permission_mask>
    <popup>Welcome</popup>
  </server>
"""


def server_list(servers, decl=True):
    head = '<?xml version="1.0" encoding="UTF-8"?>\n' if decl else ""
    return (head + "<serverlist>\n" + "".join(SERVER.format(**s) for s in servers)
            + "</serverlist>\n").encode()


def frame(kind, seq, msg_id, payload=b""):
    return struct.pack("<IIII", kind, seq, msg_id, len(payload)) + payload


def utf16(text):
    return text.encode("utf-16-le")


def zun_seeds():
    for t in ("zun_server_list", "zun_command", "zun_frame_reader", "zun_game_message"):
        clear(t)
    a = dict(id=10001, raw="alpha", name="Alpha", ip="10.0.0.1", port=7000, mask=0)
    b = dict(id=10002, raw="bravo", name="Bravo &amp; Co", ip="10.0.0.2", port="0x1B59", mask=2)
    c = dict(id=20001, raw="\u00e9cho", name="<![CDATA[Echo]]>", ip="192.168.1.20", port=7002, mask=1)
    write("zun_server_list", "three", server_list([a, b, c]) + b"\x003|10001,2|10002,5|\x00" + le32(3))
    write("zun_server_list", "one", server_list([a], decl=False))
    write("zun_server_list", "no_mask", server_list([a]).replace(b"<permission_mask>0</permission_mask>", b""))
    write("zun_server_list", "empty_name", server_list([dict(a, name="")]))
    write("zun_server_list", "bad_ip", server_list([dict(a, ip="10.0.0.300")]))
    write("zun_server_list", "doctype", b"<!DOCTYPE serverlist>\n" + server_list([a], decl=False))
    write("zun_server_list", "unclosed", server_list([a])[:-14])
    write("zun_server_list", "empty", b"<serverlist/>")
    write("zun_server_list", "unknown", server_list([a]).replace(b"<popup>", b'<extra x="1">y</extra><popup>'))

    for name, text in [("login", b"login|player1\x00C:\\Games\\Vael|Binaries\\VAEL.exe"),
                       ("login_registry", b"login|p\x00*HKEY_LOCAL_MACHINE:Software\\Game:Path|x.exe"),
                       ("login_folder", b"login|\x00|D:\\Game"),
                       ("execute", b"execute|en"), ("bar_first", b"|login"), ("bare", b"execute"),
                       ("unknown", b"nothing|at all"), ("empty", b"")]:
        write("zun_command", name, text)

    write("zun_frame_reader", "two", b"\x05" + frame(1, 1, 5, le32(2)) + frame(2, 1, 0, le32(1)))
    write("zun_frame_reader", "empty_payloads", b"\x00" + frame(1, 7, 1000) * 3)
    write("zun_frame_reader", "bad_kind", b"\x11" + frame(3, 1, 1))
    write("zun_frame_reader", "oversized", b"\x22" + struct.pack("<IIII", 1, 1, 1, (64 << 20) + 1))
    write("zun_frame_reader", "partial", b"\x33" + frame(1, 2, 7, utf16("Hero"))[:-3])

    answer = b"\x00ANSWER\x00"
    seeds = {
        "user_id": frame(1, 1, 1) + answer,
        "ticket": frame(1, 1, 3) + answer + b"ticket-123",
        "arbiter": frame(1, 1, 5, le32(2)) + answer + b"3|10001,2",
        "arbiter_negative": frame(1, 1, 5, le32(0xFFFFFFFF)),
        "char_name": frame(1, 1, 7, utf16("Hero")) + frame(1, 2, 8) + frame(1, 3, 10, b"room\x00")
        + frame(1, 4, 12),
        "volume": frame(1, 1, 15) + frame(1, 2, 19, le32(50)) + frame(1, 3, 20, b"12") + frame(1, 4, 21),
        "popup": frame(1, 1, 25, le32(4)) + frame(1, 2, 25, b"xx") + answer,
        "webpage": frame(1, 1, 26, le32(9) + utf16("notice") + b"\x00\x00") + answer + b"https://example.invalid/x",
        "init_exit": frame(1, 1, 1000, b"\x00" * 520) + frame(1, 2, 1020, le32(1) + le32(1) + le32(0x80030001)),
        "events": b"".join(frame(1, i + 1, e) for i, e in enumerate([1002, 1004, 1006, 1009, 1012, 1001, 1021])),
        "pairs": frame(1, 1, 1026, b"k\x00v\x00") + frame(1, 2, 1027, utf16("a=b")),
        "results": frame(2, 1, 0, le32(1)) + frame(1, 1, 999),
        "bad_kind": frame(7, 1, 1),
    }
    for name, data in seeds.items():
        write("zun_game_message", name, data)


# --- bridge -----------------------------------------------------------------------------

def pstr(b):
    return le32(len(b)) + b


def api_message(name, call_id, args):
    out = pstr(name) + le32(call_id) + le32(len(args))
    for a in args:
        if isinstance(a, bool):
            out += b"\x03" + (b"\x01" if a else b"\x00")
        elif isinstance(a, int):
            out += b"\x01" + le32(a)
        elif isinstance(a, float):
            out += b"\x02" + struct.pack("<d", a)
        elif isinstance(a, list):
            out += b"\x04" + le32(len(a)) + b"".join(pstr(s) for s in a)
        else:
            out += b"\x00" + pstr(a)
    return out


def bridge_seeds():
    for t in ("bridge_api_message", "bridge_render_pack"):
        clear(t)
    msgs = {
        "download": api_message(b"file.download_to", 3, [b"http://127.0.0.1/x", b"a\x00b"]),
        "noresult": api_message(b"wnd.moveTo", -1, [10, -20]),
        "number": api_message(b"torrent.set_session_option", 7, [b"rate", 2.5]),
        "bool": api_message(b"torrent.pause", 8, [True]),
        "list": api_message(b"wnd.set_notify_icon_menu", -1, [[b"Open", b"", b"Quit"]]),
        "empty": api_message(b"", 0, []),
    }
    for name, data in msgs.items():
        write("bridge_api_message", name, data)

    table = (b"file.download_to\t0\tss\nos_id\t0\t\nwnd.set_notify_icon_menu\t2\tl\n"
             b"torrent.set_session_option\t1\tsd\nwnd.moveTo\t2\tii\ntorrent.pause\t1\tb\n"
             b"dup\t0\ts\ndup\t0\t\n")
    calls = {
        "download": [b"api_call", b"file.download_to", b"3", b"http://x/", b"/tmp/y"],
        "os_id": [b"api_call", b"os_id", b"1"],
        "menu": [b"api_call", b"wnd.set_notify_icon_menu", b"-1", b"[Open,Quit"],
        "option": [b"api_call", b"torrent.set_session_option", b"2", b"rate", b"1.5e3"],
        "move": [b"api_call", b"wnd.moveTo", b"-1", b"4294967297", b"-3"],
        "pause": [b"api_call", b"torrent.pause", b"9", b""],
        "dup": [b"api_call", b"dup", b"5"],
        "bad_count": [b"api_call", b"os_id", b"1", b"extra"],
        "unknown": [b"api_call", b"nope", b"1"],
        "not_enough": [b"api_call", b"os_id"],
        "other_native": [b"other", b"os_id", b"1"],
    }
    for name, parts in calls.items():
        write("bridge_render_pack", name, table + b"\x00" + b"\x00".join(parts))
    write("bridge_render_pack", "bad_table", b"x\t9\tq\n\x00api_call\x00x\x001")


# --- common -----------------------------------------------------------------------------

def common_seeds():
    for t in ("common_ini", "common_command_line"):
        clear(t)
    ini = (b"\xef\xbb\xbf; launcher settings\n[Launcher]\nurl = \"https://example.invalid/\"\n"
           b"Empty=\n[Other]\nurl=x\n")
    for name, section, key in [("url", b"launcher", b"URL"), ("empty", b"Launcher", b"empty"),
                               ("other", b"other", b"url"), ("missing", b"none", b"url")]:
        write("common_ini", name, section + b"\x00" + key + b"\x00" + ini)
    write("common_ini", "quotes", b"s\x00k\x00[s]\nk='v'\n[ s ]\r\n k = \"\n")
    write("common_ini", "long", b"s\x00k\x00[s]\nk=" + "\u00e9".encode() * 1100 + b"\n")
    write("common_ini", "unclosed", b"s\x00k\x00[s\nk=1\n[s]k=2\n")

    for name, args in [("switches", [b"launcher", b"--url=http://x/", b"-Single", b"--flag", b"arg"]),
                       ("dashes", [b"launcher", b"a", b"--", b"--not-a-switch", b"-"]),
                       ("repeat", [b"launcher", b"--x=1", b"--X=2", b"--x"]),
                       ("program_only", [b"launcher"]),
                       ("equals", [b"launcher", b"--=v", b"-=", b"---a=b=c"])]:
        write("common_command_line", name, b"\x00".join(args))


if __name__ == "__main__":
    patch_seeds()
    zun_seeds()
    bridge_seeds()
    common_seeds()
