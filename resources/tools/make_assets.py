#!/usr/bin/env python3
"""Makes the binary assets of the resource bundle: the error page font in four formats, the
splash picture and the icon. Run once by hand with Debian's /usr/bin/python3; its outputs are committed.

The font is Comfortaa Regular from Debian's fonts-comfortaa (SIL Open Font License 1.1), taken
whole (no subsetting), wrapped as WOFF and WOFF2 by fontTools (python3-fonttools, python3-brotli)
and as EOT by the small writer below. The pictures are drawn here without any imaging library.
"""
import io
import math
import os
import struct
import sys
import zlib

from fontTools.ttLib import TTFont

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.dirname(HERE)
SOURCE_FONT = "/usr/share/fonts/truetype/comfortaa/Comfortaa-Regular.ttf"
BASE = "philosopher-regular-webfont"


def eot_from_ttf(data: bytes) -> bytes:
    """Embedded OpenType, version 0x00020001, uncompressed font data."""
    font = TTFont(io.BytesIO(data))
    os2, head, name = font["OS/2"], font["head"], font["name"]

    def name_of(i):
        rec = name.getName(i, 3, 1, 0x409) or name.getName(i, 1, 0, 0)
        return (rec.toUnicode() if rec else "").encode("utf-16-le")

    panose = os2.panose
    panose_bytes = bytes([panose.bFamilyType, panose.bSerifStyle, panose.bWeight,
                          panose.bProportion, panose.bContrast, panose.bStrokeVariation,
                          panose.bArmStyle, panose.bLetterForm, panose.bMidline, panose.bXHeight])
    body = bytearray()
    body += struct.pack("<III", len(data), 0x00020001, 0)
    body += panose_bytes
    body += struct.pack("<BBIHH", 1, 1 if os2.fsSelection & 1 else 0, os2.usWeightClass,
                        os2.fsType, 0x504C)
    body += struct.pack("<IIII", os2.ulUnicodeRange1, os2.ulUnicodeRange2,
                        os2.ulUnicodeRange3, os2.ulUnicodeRange4)
    body += struct.pack("<II", os2.ulCodePageRange1, os2.ulCodePageRange2)
    body += struct.pack("<I", head.checkSumAdjustment)
    body += struct.pack("<IIII", 0, 0, 0, 0)
    for i in (1, 2, 5, 4):  # family, style, version, full name
        s = name_of(i)
        body += struct.pack("<HH", 0, len(s)) + s
    body += struct.pack("<HH", 0, 0)  # padding, empty root string
    body += data
    return struct.pack("<I", 4 + len(body)) + bytes(body)


def png(width, height, pixel):
    """A truecolour PNG; pixel(x, y) gives (r, g, b)."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows += bytes(pixel(x, y))

    def chunk(kind, payload):
        c = kind + payload
        return struct.pack(">I", len(payload)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def splash_pixel(x, y):
    # Dark slate background, a soft light from the upper left and a ring in the middle.
    w, h = 1056, 727
    t = y / h
    light = max(0.0, 1.0 - math.hypot(x - w * 0.3, y - h * 0.25) / 700.0)
    r = 30 + 40 * light + 10 * t
    g = 36 + 52 * light + 12 * t
    b = 48 + 80 * light + 20 * t
    d = math.hypot(x - w / 2, y - h / 2)
    if 150 <= d <= 162:
        r, g, b = 230, 180, 80
    return (int(r), int(g), int(b))


def icon_pixel(x, y):
    d = math.hypot(x - 31.5, y - 31.5)
    if d > 30:
        return (40, 44, 56)
    if d > 24:
        return (230, 180, 80)
    return (50, 70, 110)


def errblank_pixel(x, y):
    t = y / 730
    return (int(46 + 20 * t), int(40 + 16 * t), int(38 + 12 * t))


def sprite_pixel(x, y):
    # Three 24x24 button icons side by side: minimise, close, restart.
    i, cx, cy = x // 24, x % 24 - 11.5, y - 11.5
    on = False
    if i == 0:
        on = 14 <= y <= 16 and 5 <= x % 24 <= 18
    elif i == 1:
        on = abs(abs(cx) - abs(cy)) < 1.6 and abs(cx) < 8
    else:
        d = math.hypot(cx, cy)
        on = 6 <= d <= 8.5 and not (cx > 0 and cy < 0)
    return (235, 220, 190) if on else (60, 52, 48)


def main():
    ttf = open(SOURCE_FONT, "rb").read()
    open(os.path.join(OUT, BASE + ".ttf"), "wb").write(ttf)
    for flavor in ("woff", "woff2"):
        font = TTFont(io.BytesIO(ttf))
        font.flavor = flavor
        font.save(os.path.join(OUT, BASE + "." + flavor))
    open(os.path.join(OUT, BASE + ".eot"), "wb").write(eot_from_ttf(ttf))
    open(os.path.join(OUT, "splash.png"), "wb").write(png(1056, 727, splash_pixel))
    open(os.path.join(OUT, "icon.png"), "wb").write(png(64, 64, icon_pixel))
    open(os.path.join(OUT, "errblank.png"), "wb").write(png(1050, 730, errblank_pixel))
    open(os.path.join(OUT, "spritesheet.png"), "wb").write(png(72, 24, sprite_pixel))


if __name__ == "__main__":
    sys.exit(main())
