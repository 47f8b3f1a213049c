#!/usr/bin/env python3
"""Generates the C++ sources of the embedded resources: the page store and the default window icon.

Every file under the front-end directory is compressed with the `brotli` command-line tool and stored under the key
"/" + its path relative to that directory. The icon PNG is decoded here, at build time, into RGBA pixels, so that
the shell does not decode it (nor load an image decoder) at every start; it goes to a source of its own, which only
the builds that show it link.

    embed_resources.py --frontend DIR --brotli PATH --output FILE.cpp [--icon PNG --icon-output FILE.cpp]
                       [--namespace NS]
"""

import argparse
import os
import struct
import subprocess
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def paeth(left, up, up_left):
    estimate = left + up - up_left
    distances = (abs(estimate - left), abs(estimate - up), abs(estimate - up_left))
    if distances[0] <= distances[1] and distances[0] <= distances[2]:
        return left
    return up if distances[1] <= distances[2] else up_left


def decode_png(data):
    """(width, height, RGBA bytes) of a non-interlaced 8-bit RGB or RGBA PNG; ValueError for anything else."""
    if not data.startswith(PNG_SIGNATURE):
        raise ValueError("not a PNG file")
    position, header, compressed = len(PNG_SIGNATURE), None, b""
    while position + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if len(body) != length or len(data) < position + 12 + length:
            raise ValueError("a chunk is cut off")
        (crc,) = struct.unpack(">I", data[position + 8 + length:position + 12 + length])
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            raise ValueError("the checksum of chunk %r does not match" % kind)
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        elif kind == b"IEND":
            break
        position += 12 + length
    if header is None:
        raise ValueError("no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0 or width == 0 or height == 0:
        raise ValueError("only non-interlaced 8-bit RGB or RGBA is supported (depth %d, colour type %d, interlace %d)"
                         % (depth, colour, interlace))
    channels = 4 if colour == 6 else 3
    stride = width * channels
    raw = zlib.decompress(compressed)
    if len(raw) != height * (stride + 1):
        raise ValueError("the image data has %d bytes, not %d" % (len(raw), height * (stride + 1)))
    rgba, previous = bytearray(), bytearray(stride)
    for row in range(height):
        start = row * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + previous[i]) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + previous[i]) // 2) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + paeth(left, previous[i], up_left)) & 0xFF
            elif kind != 0:
                raise ValueError("row %d has the unknown filter %d" % (row, kind))
        if channels == 4:
            rgba += line
        else:
            for i in range(0, stride, 3):
                rgba += line[i:i + 3] + b"\xff"
        previous = line
    return width, height, bytes(rgba)


def c_array(name, data):
    rows = []
    for start in range(0, len(data), 20):
        rows.append("    " + ", ".join(str(b) for b in data[start:start + 20]) + ",")
    body = "\n".join(rows) if rows else "    0,"
    return f"alignas(16) constexpr std::uint8_t {name}[] = {{\n{body}\n}};\n"


def c_string(text):
    escaped = "".join(c if 0x20 <= ord(c) < 0x7F and c not in '"\\' else "\\x%02x" % b
                      for c, b in ((chr(b), b) for b in text.encode("utf-8")))
    return '"' + escaped + '"'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frontend", required=True)
    parser.add_argument("--icon", help="the icon PNG (with --icon-output)")
    parser.add_argument("--icon-output")
    parser.add_argument("--brotli", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--namespace", default="ervo::config")
    args = parser.parse_args()
    if bool(args.icon) != bool(args.icon_output):
        parser.error("--icon and --icon-output go together")

    files = []
    for root, _, names in os.walk(args.frontend):
        for name in names:
            path = os.path.join(root, name)
            key = "/" + os.path.relpath(path, args.frontend).replace(os.sep, "/")
            files.append((key, path))
    files.sort()

    parts = ['// Generated by src/config/embed_resources.py. Do not edit.\n',
             '#include "config/embedded_resources.hpp"\n\n',
             '#include <cstdint>\n\n',
             f'namespace {args.namespace} {{\nnamespace {{\n\n']
    entries = []
    for index, (key, path) in enumerate(files):
        compressed = subprocess.run([args.brotli, "--best", "--stdout", "--", path],
                                    check=True, stdout=subprocess.PIPE).stdout
        parts.append(c_array(f"kPage{index}", compressed))
        entries.append(f"    PageStoreEntry{{{c_string(key)}, kPage{index}}},")
    parts.append("\nconst PageStoreEntry kEntries[] = {\n" + "\n".join(entries) + "\n};\n\n}  // namespace\n\n")
    parts.append("PageStoreDescriptor embedded_page_store() { return PageStoreDescriptor{kEntries}; }\n\n")
    parts.append(f"}}  // namespace {args.namespace}\n")

    write_if_changed(args.output, "".join(parts))
    if args.icon:
        embed_icon(args.icon, args.icon_output, args.namespace)


def embed_icon(png_path, output, namespace):
    with open(png_path, "rb") as icon:
        try:
            width, height, rgba = decode_png(icon.read())
        except (ValueError, zlib.error, struct.error) as error:
            raise SystemExit("%s: %s" % (png_path, error))
    write_if_changed(output, "".join([
        "// Generated by src/config/embed_resources.py from %s. Do not edit.\n" % os.path.basename(png_path),
        '#include "config/embedded_icon.hpp"\n\n',
        f"namespace {namespace} {{\nnamespace {{\n\n",
        c_array("kIconRgba", rgba),
        "\n}  // namespace\n\n",
        f"EmbeddedIcon embedded_icon() {{ return EmbeddedIcon{{{width}, {height}, kIconRgba}}; }}\n\n",
        f"}}  // namespace {namespace}\n"]))


def write_if_changed(path, text):
    try:
        with open(path, "r", encoding="utf-8") as old:
            if old.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


if __name__ == "__main__":
    main()
