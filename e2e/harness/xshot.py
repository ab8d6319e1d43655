"""Pictures of the whole X display (native dialogs and windows the web view's own screenshot
cannot show): `xwd` reads the root window, and this module turns its dump into pixels and PNG."""
import os
import struct
import subprocess
import zlib

from harness.core import ARTIFACTS


class XImage:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb  # rgb: bytes, 3 per pixel, rows top down

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def png(self):
        rows = b"".join(b"\0" + self.rgb[y * self.width * 3:(y + 1) * self.width * 3] for y in range(self.height))

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def _shift(mask):
    s = 0
    while mask and not mask & 1:
        mask >>= 1
        s += 1
    return s


def parse_xwd(data):
    """A TrueColor ZPixmap dump of 24 or 32 bits a pixel, as xwd writes for Xvfb's screens."""
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bpp, bytes_per_line = fields[7], fields[11], fields[12]
    masks, ncolors = fields[14:17], fields[19]
    if bpp not in (24, 32):
        raise ValueError("only 24 or 32 bits a pixel are read (got %d)" % bpp)
    step = bpp // 8
    start = header_size + ncolors * 12
    shifts = [_shift(m) for m in masks]
    order = "little" if byte_order == 0 else "big"
    out = bytearray(width * height * 3)
    for y in range(height):
        row = data[start + y * bytes_per_line:start + y * bytes_per_line + width * step]
        o = y * width * 3
        for x in range(width):
            v = int.from_bytes(row[x * step:(x + 1) * step], order)
            out[o + 3 * x] = (v & masks[0]) >> shifts[0]
            out[o + 3 * x + 1] = (v & masks[1]) >> shifts[1]
            out[o + 3 * x + 2] = (v & masks[2]) >> shifts[2]
    return XImage(width, height, bytes(out))


def grab_display(env):
    """The whole screen of the display in `env`."""
    dump = subprocess.run(["xwd", "-root", "-silent"], env=env, capture_output=True, check=True).stdout
    return parse_xwd(dump)


def save_display(env, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    with open(path, "wb") as f:
        f.write(grab_display(env).png())
    print("  (screenshot %s)" % path)
    return path
