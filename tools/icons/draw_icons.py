#!/usr/bin/env python3
"""Draws the Quorvel application icon and writes every picture of it that the project ships.

The icon is a manila case folder with a magnifying glass over its lower right corner. It is
described as a few shapes given by signed distance functions over the unit square, so every size
is rendered straight from the description with smooth edges and no resampling.

Outputs (paths relative to the repository root):
  web/public/favicon.png      64 x 64, the page's icon
  host/icons/32x32.png        also the source of the host's default window icon
  host/icons/128x128.png
  host/icons/128x128@2x.png   256 x 256
  host/icons/icon.icns        PNG-embedded entries
  host/icons/icon.ico         PNG-embedded entries

Every PNG is 8-bit RGBA, not interlaced, and holds only IHDR, one IDAT and IEND. Each file is
written to a temporary sibling and renamed over the target. Only the standard library is used.

Usage: python3 tools/icons/draw_icons.py [--root REPO_ROOT]
"""

import argparse
import math
import os
import struct
import sys
import zlib

# Colours as (red, green, blue, alpha) in 0..1.
FOLDER_BACK = (0.722, 0.490, 0.165, 1.0)
FOLDER_FRONT = (0.914, 0.690, 0.310, 1.0)
FOLDER_EDGE = (0.604, 0.392, 0.114, 1.0)
LENS = (0.792, 0.914, 0.965, 0.82)
LENS_SHINE = (1.0, 1.0, 1.0, 0.85)
STEEL = (0.122, 0.165, 0.267, 1.0)


def clamp01(value):
    return 0.0 if value < 0.0 else 1.0 if value > 1.0 else value


def rounded_box(x, y, left, top, right, bottom, radius):
    """Signed distance to an axis-aligned rectangle with rounded corners."""
    cx, cy = (left + right) / 2, (top + bottom) / 2
    hx, hy = (right - left) / 2 - radius, (bottom - top) / 2 - radius
    qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def circle(x, y, cx, cy, radius):
    return math.hypot(x - cx, y - cy) - radius


def ring(x, y, cx, cy, radius, half_width):
    return abs(circle(x, y, cx, cy, radius)) - half_width


def capsule(x, y, ax, ay, bx, by, radius):
    """Signed distance to a segment thickened to the given radius (round ends)."""
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    t = clamp01((px * dx + py * dy) / (dx * dx + dy * dy))
    return math.hypot(px - dx * t, py - dy * t) - radius


def arc(x, y, cx, cy, radius, half_width, start, end):
    """A ring segment between two angles (radians, y pointing down)."""
    angle = math.atan2(y - cy, x - cx)
    if start <= angle <= end:
        return ring(x, y, cx, cy, radius, half_width)
    ends = [(cx + radius * math.cos(a), cy + radius * math.sin(a)) for a in (start, end)]
    return min(math.hypot(x - ex, y - ey) for ex, ey in ends) - half_width


# Lens and handle geometry, shared by several layers.
LENS_X, LENS_Y, LENS_R = 0.615, 0.585, 0.205
HANDLE = (0.765, 0.745, 0.915, 0.905)


def layers():
    """The icon's shapes from back to front: (signed distance function, colour)."""
    return [
        # Folder back with its tab.
        (lambda x, y: min(rounded_box(x, y, 0.06, 0.20, 0.82, 0.80, 0.05),
                          rounded_box(x, y, 0.06, 0.13, 0.38, 0.28, 0.04)), FOLDER_BACK),
        # A sheet of paper peeking out of the folder.
        (lambda x, y: rounded_box(x, y, 0.13, 0.22, 0.72, 0.50, 0.02), (0.980, 0.973, 0.949, 1.0)),
        # Folder front, with a darker rim drawn as a slightly larger box behind it.
        (lambda x, y: rounded_box(x, y, 0.06, 0.32, 0.82, 0.80, 0.05), FOLDER_EDGE),
        (lambda x, y: rounded_box(x, y, 0.08, 0.345, 0.80, 0.78, 0.04), FOLDER_FRONT),
        # Handle of the magnifier, then the glass, its shine and its rim.
        (lambda x, y: capsule(x, y, *HANDLE, 0.052), STEEL),
        (lambda x, y: circle(x, y, LENS_X, LENS_Y, LENS_R), LENS),
        (lambda x, y: arc(x, y, LENS_X, LENS_Y, LENS_R * 0.66, 0.022, -2.75, -1.75), LENS_SHINE),
        (lambda x, y: ring(x, y, LENS_X, LENS_Y, LENS_R, 0.034), STEEL),
    ]


def render(size):
    """Renders the icon at size x size pixels; returns RGBA rows as bytes objects."""
    shapes = layers()
    rows = []
    for py in range(size):
        row = bytearray()
        y = (py + 0.5) / size
        for px in range(size):
            x = (px + 0.5) / size
            # Straight (non-premultiplied) "over" compositing of each layer, with the layer's
            # coverage taken from its distance in pixels: half a pixel either side of the edge.
            r = g = b = a = 0.0
            for shape, (cr, cg, cb, ca) in shapes:
                coverage = clamp01(0.5 - shape(x, y) * size) * ca
                if coverage <= 0.0:
                    continue
                out_a = coverage + a * (1.0 - coverage)
                r = (cr * coverage + r * a * (1.0 - coverage)) / out_a
                g = (cg * coverage + g * a * (1.0 - coverage)) / out_a
                b = (cb * coverage + b * a * (1.0 - coverage)) / out_a
                a = out_a
            if a <= 0.0:
                row += b"\0\0\0\0"
            else:
                row += bytes(round(clamp01(c) * 255) for c in (r, g, b, a))
        rows.append(bytes(row))
    return rows


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def paeth(left, up, upper_left):
    estimate = left + up - upper_left
    dl, du, dul = abs(estimate - left), abs(estimate - up), abs(estimate - upper_left)
    if dl <= du and dl <= dul:
        return left
    return up if du <= dul else upper_left


def filter_row(kind, row, previous):
    out = bytearray([kind])
    for i, value in enumerate(row):
        left = row[i - 4] if i >= 4 else 0
        up = previous[i]
        upper_left = previous[i - 4] if i >= 4 else 0
        predictor = (0, left, up, (left + up) // 2, paeth(left, up, upper_left))[kind]
        out.append((value - predictor) & 0xFF)
    return bytes(out)


def encode_png(rows):
    """An 8-bit RGBA, non-interlaced PNG with only IHDR, one IDAT and IEND."""
    height, width = len(rows), len(rows[0]) // 4
    previous = bytes(len(rows[0]))
    scanlines = bytearray()
    for row in rows:
        # The usual heuristic: the filter whose output has the smallest sum of absolute values.
        candidates = [filter_row(kind, row, previous) for kind in range(5)]
        scanlines += min(candidates, key=lambda c: sum(v if v < 128 else 256 - v for v in c[1:]))
        previous = row
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", zlib.compress(bytes(scanlines), 9)) + png_chunk(b"IEND", b""))


def encode_ico(pngs):
    """An ICO file whose entries are PNG pictures, smallest first."""
    sizes = sorted(pngs)
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size in sizes:
        data = pngs[size]
        dim = 0 if size >= 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(pngs[size] for size in sizes)


# ICNS entry types that hold PNG data, by pixel size.
ICNS_TYPES = [(b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128), (b"ic08", 256),
              (b"ic09", 512), (b"ic10", 1024)]


def encode_icns(pngs):
    body = b"".join(kind + struct.pack(">I", 8 + len(pngs[size])) + pngs[size]
                    for kind, size in ICNS_TYPES)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".tmp")
    with open(temporary, "wb") as out:
        out.write(data)
    os.replace(temporary, path)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.normpath(os.path.join(here, "..", "..")))
    args = parser.parse_args()

    sizes = {16, 24, 32, 48, 64, 128, 256, 512, 1024}
    pngs = {size: encode_png(render(size)) for size in sorted(sizes)}
    outputs = {
        "web/public/favicon.png": pngs[64],
        "host/icons/32x32.png": pngs[32],
        "host/icons/128x128.png": pngs[128],
        "host/icons/128x128@2x.png": pngs[256],
        "host/icons/icon.icns": encode_icns(pngs),
        "host/icons/icon.ico": encode_ico({s: pngs[s] for s in (16, 24, 32, 48, 64, 256)}),
    }
    for relative, data in outputs.items():
        write_file(os.path.join(args.root, relative), data)
        print(f"{relative}: {len(data)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
