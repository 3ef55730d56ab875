#!/usr/bin/env python3
"""Draws vantle.ico, the Windows launcher's icon, from the shapes of ui/vantle-icon.svg (a V in a
rounded frame on a 64-unit square): 16, 24, 32 and 48 pixels as bitmaps, 256 as PNG. Run it again
only when the artwork changes; the result is kept beside it:  python3 launcher/make_icon.py"""
import os
import struct
import zlib

INK = (0x31, 0x0A, 0x91)
PAPER = (0xFF, 0xFF, 0xFF)


def in_rounded(x, y, lo, hi, r):
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def v_polygon():
    # The stroked path M16 16 L32 48 L48 16, width 8, square caps and a mitred joint.
    p0, p1, p2, w = (16.0, 16.0), (32.0, 48.0), (48.0, 16.0), 4.0

    def unit(a, b):
        dx, dy = b[0] - a[0], b[1] - a[1]
        n = (dx * dx + dy * dy) ** 0.5
        return dx / n, dy / n

    d1, d2 = unit(p0, p1), unit(p1, p2)
    n1, n2 = (-d1[1], d1[0]), (-d2[1], d2[0])
    s = (p0[0] - d1[0] * w, p0[1] - d1[1] * w)
    e = (p2[0] + d2[0] * w, p2[1] + d2[1] * w)

    def meet(a, da, b, db):
        det = da[0] * (-db[1]) - da[1] * (-db[0])
        t = ((b[0] - a[0]) * (-db[1]) - (b[1] - a[1]) * (-db[0])) / det
        return a[0] + da[0] * t, a[1] + da[1] * t

    out = []
    for side in (1, -1):
        a = (s[0] + side * n1[0] * w, s[1] + side * n1[1] * w)
        b = (p1[0] + side * n2[0] * w, p1[1] + side * n2[1] * w)
        out.append((a, meet(a, d1, b, d2), (e[0] + side * n2[0] * w, e[1] + side * n2[1] * w)))
    left, right = out
    return [left[0], left[1], left[2], right[2], right[1], right[0]]


def in_polygon(x, y, poly):
    inside = False
    j = len(poly) - 1
    for i in range(len(poly)):
        (xi, yi), (xj, yj) = poly[i], poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def render(size, samples=4):
    poly = v_polygon()
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) * 64.0 / size
                    y = (py + (sy + 0.5) / samples) * 64.0 / size
                    if in_polygon(x, y, poly) or (in_rounded(x, y, 1, 63, 15) and not in_rounded(x, y, 5, 59, 11)):
                        color = INK
                    elif in_rounded(x, y, 5, 59, 11):
                        color = PAPER
                    else:
                        continue
                    for k in range(3):
                        acc[k] += color[k]
                    acc[3] += 1
            n = samples * samples
            alpha = acc[3] / n
            rgb = [round(acc[k] / acc[3]) if acc[3] else 0 for k in range(3)]
            row.append((rgb[0], rgb[1], rgb[2], round(alpha * 255)))
        rows.append(row)
    return rows


def bitmap(rows):
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + b"\0" * (mask_row * size)


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    images = [(s, bitmap(render(s))) for s in (16, 24, 32, 48)] + [(256, png(render(256, 2)))]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "vantle.ico"), "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
