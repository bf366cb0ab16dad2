#!/usr/bin/env python3
"""Draws the notification-area icons for the states other than connected:
fenro-off-{16,32,48}.png (not connected: the design in greys) and
fenro-warn-{16,32,48}.png (the location not answering, or the user's values
lost: the design with its bars in amber). Connected shows the program's own
icon (draw-icon.sh). The images are committed, so a build needs no drawing;
run this again after changing the design and commit the new images.

The design sits on the same 16 x 16 grid as draw-icon.sh's: a rounded square,
a capital F and three short bars at its upper right, every size a whole
multiple of 16, so each is drawn natively with its edges on whole pixels.
"""
import os
import struct
import zlib

STYLES = {
    "off": {"top": (0x4b, 0x55, 0x63), "bottom": (0x2b, 0x31, 0x3b), "letter": (0xd1, 0xd5, 0xdb),
            "bars": [(0x9c, 0xa3, 0xaf)] * 3},
    "warn": {"top": (0x16, 0x2b, 0x63), "bottom": (0x0a, 0x16, 0x33), "letter": (0xff, 0xff, 0xff),
             "bars": [(0xfb, 0xbf, 0x24)] * 3},
}
# Cells, inclusive: the F's stem, top arm and middle arm, then the three bars.
LETTER = [(3, 3, 4, 12), (3, 3, 7, 4), (3, 7, 6, 8)]
BARS = [(10, 3, 12, 3), (10, 5, 12, 5), (10, 7, 12, 7)]


def png(size, pixels):
    raw = b"".join(b"\0" + bytes(v for px in row for v in px) for row in pixels)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def inside_rounded(x, y, size, radius):
    # The pixel's centre against the corner circles.
    cx, cy = x + 0.5, y + 0.5
    for corner_x, corner_y in ((radius, radius), (size - radius, radius), (radius, size - radius), (size - radius, size - radius)):
        if (cx < radius or cx > size - radius) and (cy < radius or cy > size - radius):
            if abs(cx - corner_x) <= radius and abs(cy - corner_y) <= radius:
                return (cx - corner_x) ** 2 + (cy - corner_y) ** 2 <= radius ** 2
    return True


def draw(style, size):
    unit = size // 16
    radius = 3 * unit
    pixels = []
    for y in range(size):
        t = y / max(size - 1, 1)
        shade = tuple(round(a + (b - a) * t) for a, b in zip(style["top"], style["bottom"]))
        pixels.append([shade + (255,) if inside_rounded(x, y, size, radius) else (0, 0, 0, 0) for x in range(size)])

    def fill(cells, colour):
        left, top, right, bottom = cells
        for y in range(top * unit, (bottom + 1) * unit):
            for x in range(left * unit, (right + 1) * unit):
                pixels[y][x] = colour + (255,)

    for cells in LETTER:
        fill(cells, style["letter"])
    for cells, colour in zip(BARS, style["bars"]):
        fill(cells, colour)
    return png(size, pixels)


here = os.path.dirname(os.path.abspath(__file__))
for name, style in STYLES.items():
    for size in (16, 32, 48):
        with open(os.path.join(here, f"fenro-{name}-{size}.png"), "wb") as out:
            out.write(draw(style, size))
