#!/usr/bin/python3
"""Draws the home screen's icons: the favicons, the two home-screen icons and
the cloud badge's icon, as PNG files (and favicon.ico, which holds a PNG).

    /usr/bin/python3 src/web_server/ui/make_icons.py

The output is committed beside this script; run it again after a change.
"""

import math
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
BRAND = (38, 99, 235)   # blue
ACCENT = (255, 255, 255)


def png(width, height, pixel):
    """A PNG (8-bit RGBA) whose pixel(x, y) gives (r, g, b, a)."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # no filter
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def coverage(inside, x, y, samples=4):
    """The share of the pixel (x, y) that inside(px, py) covers."""
    hits = 0
    for i in range(samples):
        for j in range(samples):
            if inside(x + (i + 0.5) / samples, y + (j + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def mark(size):
    """The agent's mark: a rounded square with a ring and a dot, as a pixel function."""
    r = size * 0.22

    def in_square(px, py):
        cx = min(max(px, r), size - r)
        cy = min(max(py, r), size - r)
        return (px - cx) ** 2 + (py - cy) ** 2 <= r * r

    def in_ring(px, py):
        d = math.hypot(px - size / 2, py - size / 2)
        return size * 0.20 <= d <= size * 0.31

    def in_dot(px, py):
        return math.hypot(px - size * 0.70, py - size * 0.70) <= size * 0.08

    def pixel(x, y):
        a = coverage(in_square, x, y)
        if a == 0:
            return (0, 0, 0, 0)
        w = max(coverage(in_ring, x, y), coverage(in_dot, x, y))
        rgb = tuple(round(b * (1 - w) + c * w) for b, c in zip(BRAND, ACCENT))
        return (*rgb, round(255 * a))

    return pixel


def cloud(size):
    """A white cloud for the badge."""
    circles = [(0.32, 0.60, 0.20), (0.52, 0.45, 0.25), (0.72, 0.62, 0.18)]

    def inside(px, py):
        u, v = px / size, py / size
        if 0.14 <= u <= 0.88 and 0.58 <= v <= 0.80:
            return True
        return any((u - cx) ** 2 + (v - cy) ** 2 <= rr * rr for cx, cy, rr in circles)

    def pixel(x, y):
        return (255, 255, 255, round(255 * coverage(inside, x, y)))

    return pixel


def ico(png_bytes, size):
    """A one-image ICO that holds a PNG."""
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(png_bytes), 6 + 16)
    return header + entry + png_bytes


def main():
    for name, size in [("favicon-16x16.png", 16), ("favicon-32x32.png", 32), ("favicon-48x48.png", 48),
                       ("android-chrome-192x192.png", 192), ("android-chrome-512x512.png", 512)]:
        (HERE / name).write_bytes(png(size, size, mark(size)))
    (HERE / "favicon.ico").write_bytes(ico(png(32, 32, mark(32)), 32))
    (HERE / "cloud-icon.png").write_bytes(png(20, 20, cloud(20)))


if __name__ == "__main__":
    main()
