#!/usr/bin/env python3
"""Draws the application icon (res/qlookup.ico): a white magnifying glass on
a blue square, at 16x16 and 24x24, 8 bits per pixel, fully opaque.

Standard library only. The glass is rendered geometrically with 8x8
supersampling, then every pixel is quantised into the image's own palette,
so the output is the same bytes on every machine.

    make_icon.py [OUT.ico] [--png PREVIEW.png]
"""
import argparse
import math
import struct
import zlib
from pathlib import Path

TOP_LEFT = (69, 143, 250)      # blue at the top-left corner
BOTTOM_RIGHT = (45, 117, 236)  # blue at the lower right
GLASS = (243, 243, 243)        # near-white glass
CORNER = (150, 190, 250)       # paler blue corner pixels soften the square
SUPERSAMPLE = 8
COVERAGE_STEPS = 8             # blend levels kept for anti-aliased edges

# The glass in unit coordinates (0..1, y down).
RING_CENTRE = (0.40, 0.40)
RING_OUTER = 0.32
RING_INNER = 0.19
HANDLE_START = 0.62            # x = y where the handle begins, on the diagonal
HANDLE_END = (0.83, 0.83)
HANDLE_HALF_WIDTH = 0.115


def _distance_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def _in_glass(x, y):
    cx, cy = RING_CENTRE
    r = math.hypot(x - cx, y - cy)
    if RING_INNER <= r <= RING_OUTER:
        return True
    # The handle starts just inside the ring, so the two join without a seam.
    return r > RING_INNER and _distance_to_segment(
        x, y, HANDLE_START, HANDLE_START, *HANDLE_END) <= HANDLE_HALF_WIDTH


def _background(x, y, size):
    t = (x + y) / (2 * (size - 1))
    return tuple(round(a + (b - a) * t) for a, b in zip(TOP_LEFT, BOTTOM_RIGHT))


def render(size):
    """Rows of RGB tuples, top row first."""
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            if (x, y) in ((0, 0), (size - 1, 0), (0, size - 1), (size - 1, size - 1)):
                row.append(CORNER)
                continue
            hits = 0
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    ux = (x + (sx + 0.5) / SUPERSAMPLE) / size
                    uy = (y + (sy + 0.5) / SUPERSAMPLE) / size
                    hits += _in_glass(ux, uy)
            coverage = round(hits / SUPERSAMPLE ** 2 * COVERAGE_STEPS) / COVERAGE_STEPS
            bg = _background(x, y, size)
            row.append(tuple(round(b + (g - b) * coverage) for b, g in zip(bg, GLASS)))
        rows.append(row)
    return rows


def icon_image(rows):
    """An icon DIB: header, 256-entry palette, bottom-up 8-bit rows, AND mask."""
    size = len(rows)
    palette = []
    for row in rows:
        for colour in row:
            if colour not in palette:
                palette.append(colour)
    if len(palette) > 256:
        raise SystemExit(f"{size}x{size}: {len(palette)} colours do not fit a 256-entry palette")
    index = {colour: i for i, colour in enumerate(palette)}
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 8, 0, 0, 0, 0, 0, 0)
    table = b"".join(struct.pack("BBBB", b, g, r, 0) for r, g, b in palette)
    table += b"\0" * (1024 - len(table))
    stride = (size + 3) & ~3
    pixels = b"".join(bytes(index[c] for c in row) + b"\0" * (stride - size) for row in reversed(rows))
    mask_stride = ((size + 31) // 32) * 4
    mask = b"\0" * (mask_stride * size)
    return header + table + pixels + mask


def ico_file(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 8, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def png_preview(renders, scale=8, gap=8):
    """Both sizes side by side, scaled up without smoothing, on white."""
    width = sum(len(r) * scale for r in renders) + gap * (len(renders) + 1)
    height = max(len(r) for r in renders) * scale + 2 * gap
    canvas = [[(255, 255, 255)] * width for _ in range(height)]
    left = gap
    for rows in renders:
        for y, row in enumerate(rows):
            for x, colour in enumerate(row):
                for dy in range(scale):
                    line = canvas[gap + y * scale + dy]
                    line[left + x * scale:left + (x + 1) * scale] = [colour] * scale
        left += len(rows) * scale + gap
    raw = b"".join(b"\0" + bytes(v for c in line for v in c) for line in canvas)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    root = Path(__file__).resolve().parent.parent
    parser.add_argument("out", nargs="?", default=root / "res" / "qlookup.ico", type=Path)
    parser.add_argument("--png", type=Path, help="also write an 8x preview of both sizes")
    args = parser.parse_args()
    renders = [render(16), render(24)]
    args.out.write_bytes(ico_file([(len(r), icon_image(r)) for r in renders]))
    if args.png:
        args.png.write_bytes(png_preview(renders))


if __name__ == "__main__":
    main()
