#!/usr/bin/env python3
"""The build-time PNG decoder of src/config/embed_resources.py: every row filter, RGB and RGBA, and the files it must
refuse (so that the build fails with a clear message instead of embedding a wrong icon).

  test_embed_resources.py
"""

import os
import random
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "config"))
import embed_resources  # noqa: E402


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def filtered(kind, line, previous, channels):
    """Row `line` encoded with PNG filter `kind`, as an encoder writes it."""
    out = bytearray()
    for i, value in enumerate(line):
        left = line[i - channels] if i >= channels else 0
        up = previous[i]
        up_left = previous[i - channels] if i >= channels else 0
        predictor = [0, left, up, (left + up) // 2, embed_resources.paeth(left, up, up_left)][kind]
        out.append((value - predictor) & 0xFF)
    return bytes(out)


def png(width, height, pixels, channels, filters, depth=8, interlace=0):
    colour = 6 if channels == 4 else 2
    stride = width * channels
    raw, previous = b"", bytes(stride)
    for row in range(height):
        line = pixels[row * stride:(row + 1) * stride]
        kind = filters[row % len(filters)]
        raw += bytes([kind]) + filtered(kind, line, previous, channels)
        previous = line
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    return embed_resources.PNG_SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + \
        chunk(b"IEND", b"")


def raw_png(width, height, channels, raw):
    """A PNG whose decompressed image data is `raw` exactly."""
    header = struct.pack(">IIBBBBB", width, height, 8, 6 if channels == 4 else 2, 0, 0, 0)
    return embed_resources.PNG_SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + \
        chunk(b"IEND", b"")


class Decoder(unittest.TestCase):
    def test_every_filter_and_both_colour_types_decode_exactly(self):
        rng = random.Random(7)
        width, height = 9, 10
        for channels in (4, 3):
            pixels = bytes(rng.randrange(256) for _ in range(width * height * channels))
            for filters in ([0], [1], [2], [3], [4], [0, 1, 2, 3, 4]):
                with self.subTest(channels=channels, filters=filters):
                    got = embed_resources.decode_png(png(width, height, pixels, channels, filters))
                    if channels == 4:
                        expected = pixels
                    else:
                        expected = b"".join(pixels[i:i + 3] + b"\xff" for i in range(0, len(pixels), 3))
                    self.assertEqual(got, (width, height, expected))

    def test_files_it_cannot_embed_are_refused_with_the_reason(self):
        good = png(4, 4, bytes(64), 4, [0])
        corrupt = bytearray(good)
        corrupt[20] ^= 1  # inside IHDR: its checksum no longer matches
        cases = [
            ("not a PNG", b"GIF89a" + bytes(40), "not a PNG file"),
            ("cut off", good[:30], "cut off"),
            ("corrupt header", bytes(corrupt), "checksum"),
            ("16-bit", png(2, 2, bytes(16), 4, [0], depth=16), "only non-interlaced 8-bit"),
            ("interlaced", png(2, 2, bytes(16), 4, [0], interlace=1), "only non-interlaced 8-bit"),
            ("unknown filter", raw_png(2, 1, 4, b"\x05" + bytes(8)), "unknown filter 5"),
            ("short image data", raw_png(2, 2, 4, b"\x00" + bytes(8)), "the image data has 9 bytes, not 18"),
        ]
        for name, data, reason in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(ValueError, reason):
                    embed_resources.decode_png(data)

    def test_the_shipped_icon_decodes(self):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "icons", "32x32.png")
        with open(path, "rb") as icon:
            width, height, rgba = embed_resources.decode_png(icon.read())
        self.assertEqual((width, height, len(rgba)), (32, 32, 32 * 32 * 4))


if __name__ == "__main__":
    unittest.main()
