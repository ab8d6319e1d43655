"""Pictures of the whole X display (native dialogs and windows the web view's own screenshot
cannot show): `xwd` reads the root window, and this module turns its dump into pixels and PNG."""
import os
import re
import struct
import subprocess
import zlib

from harness.core import ARTIFACTS
from harness.daws import geometry


class XImage:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb  # rgb: bytes, 3 per pixel, rows top down

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def rows(self, box):
        """The pixels of a box (x, y, width, height) of the screen, row by row, as bytes (cut to the screen)."""
        x0, y0, w, h = box
        x1, y1 = min(x0 + w, self.width), min(y0 + h, self.height)
        x0, y0 = max(x0, 0), max(y0, 0)
        return [self.rgb[(y * self.width + x0) * 3:(y * self.width + x1) * 3] for y in range(y0, y1)]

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
    return save_picture(grab_display(env), name)


def save_picture(image, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    with open(path, "wb") as f:
        f.write(image.png())
    print("  (screenshot %s)" % path)
    return path


def inside(box, x, y):
    return box[0] <= x < box[0] + box[2] and box[1] <= y < box[1] + box[3]


def differing(before, after, box, leave_out=()):
    """The share of the pixels in `box` that differ between two pictures of the screen, leaving out
    those inside any of the boxes `leave_out` (None when no pixel is left to compare)."""
    x0, y0 = max(box[0], 0), max(box[1], 0)
    total = changed = 0
    for dy, (ra, rb) in enumerate(zip(before.rows(box), after.rows(box))):
        for i in range(0, len(ra), 3):
            if any(inside(o, x0 + i // 3, y0 + dy) for o in leave_out):
                continue
            total += 1
            changed += ra[i:i + 3] != rb[i:i + 3]
    return changed / total if total else None


def outer_box(env, window):
    """What window `window` covers on the screen with the window manager's frame around it, if any:
    (x, y, width, height), or None."""
    try:
        x, y, w, h = geometry(env, window)
    except (KeyError, ValueError):
        return None
    # Left, right, top and bottom, as the window manager announces them.
    extents = subprocess.run(["xprop", "-id", str(window), "_NET_FRAME_EXTENTS"], env=env, capture_output=True,
                             text=True).stdout
    m = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)", extents)
    left, right, top, bottom = (int(v) for v in m.groups()) if m else (0, 0, 0, 0)
    return x - left, y - top, w + left + right, h + top + bottom


def box_of(rect):
    """[left, top, right, bottom] as (x, y, width, height)."""
    return rect[0], rect[1], rect[2] - rect[0], rect[3] - rect[1]


def intersection(a, b):
    """Where boxes a and b (x, y, width, height) overlap, or None."""
    x0, y0 = max(a[0], b[0]), max(a[1], b[1])
    x1, y1 = min(a[0] + a[2], b[0] + b[2]), min(a[1] + a[3], b[1] + b[3])
    return (x0, y0, x1 - x0, y1 - y0) if x0 < x1 and y0 < y1 else None


def page_box(origin, rect):
    """A page element's box [left, top, right, bottom] (CSS pixels, scale 1) as a box of the screen:
    (x, y, width, height), the edges rounded outwards."""
    left, top = int(rect[0]), int(rect[1])
    return origin[0] + left, origin[1] + top, int(rect[2] + 0.999) - left, int(rect[3] + 0.999) - top


def tooltips(env):
    """The tooltip windows on screen now, as [left, top, right, bottom]: the windows GTK maps for them."""
    shown = []
    tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True, text=True).stdout
    for line in tree.splitlines():
        wid = line.strip().split(" ", 1)[0]
        if not wid.startswith("0x"):
            continue
        kind = subprocess.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], env=env, capture_output=True,
                              text=True).stdout
        if "_NET_WM_WINDOW_TYPE_TOOLTIP" not in kind:
            continue
        info = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True).stdout
        if "IsViewable" not in info:
            continue
        geo = dict(l.strip().split(":", 1) for l in info.splitlines() if ":" in l)
        left, top = int(geo["Absolute upper-left X"]), int(geo["Absolute upper-left Y"])
        shown.append([left, top, left + int(geo["Width"]), top + int(geo["Height"])])
    return shown


def window_box(env, window):
    """Where the X window `window` lies on the screen: (x, y, width, height), or None."""
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env, capture_output=True,
                         text=True).stdout
    fields = dict(line.split("=", 1) for line in out.split() if "=" in line)
    try:
        return tuple(int(fields[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    except (KeyError, ValueError):
        return None


class Drawn:
    """What is painted in a box of the screen, read every third pixel: the shares of pure black, of
    light pixels (a dialog's background, its lists) and of dark ones (text), and how many colours."""

    def __init__(self, image, box, step=3):
        x0, y0, w, h = box
        x1, y1 = min(x0 + w, image.width), min(y0 + h, image.height)
        x0, y0 = max(x0, 0), max(y0, 0)
        counts = {}
        for y in range(y0, y1, step):
            for x in range(x0, x1, step):
                p = image.pixel(x, y)
                counts[p] = counts.get(p, 0) + 1
        total = max(1, sum(counts.values()))
        self.black = counts.get((0, 0, 0), 0) / total
        self.light = sum(n for p, n in counts.items() if sum(p) >= 600) / total
        self.dark = sum(n for p, n in counts.items() if sum(p) < 384 and p != (0, 0, 0)) / total
        self.colours = len(counts)

    def __repr__(self):
        return "black %.2f, light %.2f, dark %.3f, %d colours" % (self.black, self.light, self.dark, self.colours)


def window_drawn(env, window):
    """What the window shows now, or None when it is not on the screen."""
    box = window_box(env, window)
    return Drawn(grab_display(env), box) if box else None


def looks_like_a_dialog(drawn):
    """A GTK dialog as drawn: mostly its light background and lists, text on them, never solid black."""
    return bool(drawn) and drawn.black < 0.5 and drawn.light > 0.3 and drawn.dark > 0.0005 and drawn.colours >= 16
