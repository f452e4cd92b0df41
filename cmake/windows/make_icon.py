#!/usr/bin/env python3
"""Makes the Windows icon file of the program from its own picture, when the program is built.

Usage: make_icon.py <picture.png> <out.ico>

The picture is an 8-bit RGBA PNG (not interlaced). The icon holds it at 16, 24, 32, 48, 64, 128
and 256 pixels square, each a 32-bit image with its alpha (the form every Windows version reads),
scaled down by averaging the covered area in premultiplied alpha so that edges do not darken.
Only the Python standard library is used.
"""

import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)


def read_png_rgba(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG file")
    pos, width, height, idat = 8, 0, 0, bytearray()
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind = data[pos + 4 : pos + 8]
        body = data[pos + 8 : pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour != 6 or interlace != 0:
                raise SystemExit(f"{path}: needs 8-bit RGBA without interlacing")
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    raw = zlib.decompress(bytes(idat))
    stride = width * 4
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = prev[i]
            corner = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + pred) & 0xFF
            elif kind != 0:
                raise SystemExit(f"{path}: unknown row filter {kind}")
        rows.append(line)
        prev = line
    return width, height, rows


def weights(source, target):
    """For each target pixel, the (source index, covered fraction) pairs of its area."""
    scale = source / target
    out = []
    for t in range(target):
        start, end = t * scale, (t + 1) * scale
        parts, s = [], int(start)
        while s < end and s < source:
            cover = min(end, s + 1) - max(start, s)
            if cover > 0:
                parts.append((s, cover / scale))
            s += 1
        out.append(parts)
    return out


def scaled(width, height, rows, size):
    """The picture at size x size, as premultiplied-average RGBA rows of floats turned to bytes."""
    # Premultiplied floats, so a transparent pixel's colour adds nothing.
    pre = []
    for line in rows:
        row = []
        for x in range(width):
            r, g, b, a = line[x * 4 : x * 4 + 4]
            f = a / 255.0
            row.append((r * f, g * f, b * f, float(a)))
        pre.append(row)
    across = weights(width, size)
    down = weights(height, size)
    wide = [[tuple(sum(row[s][c] * w for s, w in parts) for c in range(4)) for parts in across]
            for row in pre]
    out = []
    for parts in down:
        line = []
        for x in range(size):
            r, g, b, a = (sum(wide[s][x][c] * w for s, w in parts) for c in range(4))
            if a <= 0:
                line.append((0, 0, 0, 0))
                continue
            f = 255.0 / a
            line.append(tuple(min(255, int(round(v))) for v in (r * f, g * f, b * f, a)))
        out.append(line)
    return out


def dib(pixels, size):
    """A 32-bit icon image: header, colour rows bottom-up (BGRA), then the 1-bit mask."""
    mask_stride = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         size * size * 4 + mask_stride * size, 0, 0, 0, 0)
    colour = bytearray()
    mask = bytearray()
    for line in reversed(pixels):
        bits = bytearray(mask_stride)
        for x, (r, g, b, a) in enumerate(line):
            colour += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(colour) + bytes(mask)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    width, height, rows = read_png_rgba(sys.argv[1])
    images = [dib(scaled(width, height, rows, size), size) for size in SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(SIZES)))
    offset = 6 + 16 * len(SIZES)
    for size, image in zip(SIZES, images):
        side = 0 if size == 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    for image in images:
        out += image
    with open(sys.argv[2], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
