#!/usr/bin/env python3
"""Draws the application icon and writes every size the packaging needs.

Standard library only. The icon is a dark rounded square with a violet-to-cyan ring and a bold "E" in the middle,
rendered by 4x4 supersampling so the edges are smooth at every size. Run it from anywhere:

    python3 icons/draw_icons.py
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = 4


def inside_rounded_square(x, y, radius):
    # Unit square [0,1]^2 with rounded corners.
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_letter_e(x, y):
    left, right, top, bottom, stroke = 0.36, 0.66, 0.30, 0.70, 0.075
    if not (left <= x <= right and top <= y <= bottom):
        return False
    if x <= left + stroke:
        return True
    middle = (top + bottom) / 2
    if y <= top + stroke or y >= bottom - stroke:
        return True
    return abs(y - middle) <= stroke / 2 and x <= right - 0.04


def shade(x, y):
    """Colour (r, g, b, a) of the icon at the point (x, y) of the unit square."""
    if not inside_rounded_square(x, y, 0.22):
        return (0, 0, 0, 0)
    dx, dy = x - 0.5, y - 0.5
    distance = math.hypot(dx, dy)
    if inside_letter_e(x, y):
        return (238, 238, 238, 255)
    if 0.30 <= distance <= 0.37:
        t = (math.atan2(dy, dx) + math.pi) / (2 * math.pi)
        return (int(124 + (34 - 124) * t), int(77 + (211 - 77) * t), int(255 + (238 - 255) * t), 255)
    return (7, 7, 11, 255)


def render(size):
    pixels = bytearray()
    for row in range(size):
        for column in range(size):
            total = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (column + (sx + 0.5) / SAMPLES) / size
                    y = (row + (sy + 0.5) / SAMPLES) / size
                    r, g, b, a = shade(x, y)
                    total[0] += r * a
                    total[1] += g * a
                    total[2] += b * a
                    total[3] += a
            alpha = total[3] / (SAMPLES * SAMPLES)
            if total[3]:
                pixels += bytes([round(total[0] / total[3]), round(total[1] / total[3]), round(total[2] / total[3])])
            else:
                pixels += bytes([0, 0, 0])
            pixels.append(round(alpha))
    return bytes(pixels)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + rgba[row * size * 4:(row + 1) * size * 4] for row in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    """An .ico whose entries are PNG images (sizes 16 to 256)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    directory, data = b"", b""
    for size, blob in images:
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return header + directory + data


def icns(images):
    """An .icns holding PNG entries: ic07 (128), ic08 (256), ic09 (512)."""
    body = b"".join(kind + struct.pack(">I", len(blob) + 8) + blob for kind, blob in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    cache = {}

    def png_of(size):
        if size not in cache:
            cache[size] = png(size, render(size))
        return cache[size]

    outputs = {
        "32x32.png": png_of(32),
        "128x128.png": png_of(128),
        "128x128@2x.png": png_of(256),
        "icon.png": png_of(256),
        "icon.ico": ico([(s, png_of(s)) for s in (16, 24, 32, 48, 64, 256)]),
        "icon.icns": icns([(b"ic07", png_of(128)), (b"ic08", png_of(256)), (b"ic09", png_of(512))]),
    }
    for name, blob in outputs.items():
        with open(os.path.join(HERE, name), "wb") as out:
            out.write(blob)


if __name__ == "__main__":
    main()
