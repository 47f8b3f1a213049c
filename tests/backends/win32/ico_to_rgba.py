#!/usr/bin/env python3
"""Writes the RGBA pixels of one size of a .ico file (PNG-compressed entries, 8-bit RGBA) in the form the window
shell's "icon-rgba" mode prints: width and height as 4-byte little-endian numbers, then the pixels, top row first.

    ico_to_rgba.py ICON.ico SIZE OUTPUT
Standard library only."""
import struct
import sys
import zlib


def decode_png_rgba(data: bytes):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG entry"
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 6, 0), "only 8-bit RGBA, not interlaced"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, out, previous = zlib.decompress(idat), width * 4, bytearray(), bytearray(width * 4)
    for row in range(height):
        start = row * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            corner = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        out += line
        previous = line
    return width, height, bytes(out)


def main():
    icon, size, output = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    data = open(icon, "rb").read()
    (count,) = struct.unpack("<H", data[4:6])
    for index in range(count):
        w, h, _, _, _, _, length, offset = struct.unpack("<BBBBHHII", data[6 + 16 * index:22 + 16 * index])
        if (w or 256) == size and (h or 256) == size:
            width, height, pixels = decode_png_rgba(data[offset:offset + length])
            with open(output, "wb") as out:
                out.write(struct.pack("<II", width, height) + pixels)
            return
    sys.exit(f"{icon} has no {size}x{size} image")


if __name__ == "__main__":
    main()
