#!/usr/bin/env python3
"""Draws the program's icon set: a dark rounded tile holding five waveform bars, the middle one in
the accent colour (the sound that was found). The shapes are described once and drawn both as
anti-aliased pixels (from their signed distances) and as SVG, so every size shows the same picture.

Writes into OUT_DIR: 32x32.png, 128x128.png, 128x128@2x.png (256 px), icon.ico, icon.icns,
icon.svg and window-icon.rgba (the 32 x 32 picture as raw RGBA, compiled into the program).
Usage: make_icons.py OUT_DIR
"""
import math
import os
import struct
import sys
import zlib

TILE = (20, 20, 24)      # the page's surface colour
BAR = (42, 157, 184)     # the page's blue
ACCENT = (212, 113, 58)  # the page's orange

# Rounded rectangles on a canvas of 1 x 1: (centre x, centre y, half width, half height, corner radius, colour).
SHAPES = [(0.5, 0.5, 0.47, 0.47, 0.2, TILE)]
for i, (x, half_height) in enumerate(zip((0.26, 0.38, 0.5, 0.62, 0.74), (0.11, 0.22, 0.32, 0.2, 0.12))):
    SHAPES.append((x, 0.5, 0.042, half_height, 0.042, ACCENT if i == 2 else BAR))


def distance(px, py, shape):
    """Signed distance from a point to a rounded rectangle: negative inside."""
    cx, cy, hx, hy, r, _ = shape
    qx = abs(px - cx) - (hx - r)
    qy = abs(py - cy) - (hy - r)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def draw(size):
    """The picture as straight (not premultiplied) RGBA rows, size x size."""
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            px, py = (x + 0.5) / size, (y + 0.5) / size
            r = g = b = a = 0.0  # premultiplied while composing
            for shape in SHAPES:
                cover = min(max(0.5 - distance(px, py, shape) * size, 0.0), 1.0)
                if cover == 0.0:
                    continue
                cr, cg, cb = shape[5]
                r = cr * cover + r * (1 - cover)
                g = cg * cover + g * (1 - cover)
                b = cb * cover + b * (1 - cover)
                a = cover + a * (1 - cover)
            if a > 0:
                row += bytes((round(r / a), round(g / a), round(b / a), round(a * 255)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(pngs):
    """Windows icon with PNG entries."""
    head = struct.pack("<HHH", 0, 1, len(pngs))
    offset = len(head) + 16 * len(pngs)
    entries, data = b"", b""
    for size, blob in pngs:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return head + entries + data


def icns(pngs):
    """Apple icon with PNG entries."""
    kinds = {32: b"icp5", 128: b"ic07", 256: b"ic08"}
    body = b"".join(kinds[size] + struct.pack(">I", len(blob) + 8) + blob for size, blob in pngs)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def svg():
    rects = []
    for cx, cy, hx, hy, r, (cr, cg, cb) in SHAPES:
        s = 256
        rects.append('  <rect x="%g" y="%g" width="%g" height="%g" rx="%g" fill="#%02x%02x%02x"/>' %
                     (round((cx - hx) * s, 3), round((cy - hy) * s, 3), round(2 * hx * s, 3), round(2 * hy * s, 3),
                      round(r * s, 3), cr, cg, cb))
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">\n' +
            "\n".join(rects) + "\n</svg>\n")


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as fh:
        fh.write(data)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icons.py OUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    pictures = {size: draw(size) for size in (32, 128, 256)}
    pngs = [(size, png(size, rows)) for size, rows in sorted(pictures.items())]
    for size, blob in pngs:
        write(os.path.join(out, {32: "32x32.png", 128: "128x128.png", 256: "128x128@2x.png"}[size]), blob)
    write(os.path.join(out, "icon.ico"), ico(pngs))
    write(os.path.join(out, "icon.icns"), icns(pngs))
    write(os.path.join(out, "icon.svg"), svg().encode())
    write(os.path.join(out, "window-icon.rgba"), b"".join(pictures[32]))


if __name__ == "__main__":
    main()
