#!/usr/bin/env python3
"""Draws the application icon (icon.png, 1024 x 1024): the Quibo mark, an olive ring around an
olive disc, on a dark rounded square. Run it from anywhere; it writes next to itself."""
import math
import os
import struct
import zlib

SIZE = 1024
BG = (0x13, 0x13, 0x18)
OLIVE = (0xB8, 0xB0, 0x6A)
CORNER = 0.22 * SIZE
RING_R = 0.36 * SIZE      # centre line of the ring
RING_HALF = 0.035 * SIZE  # half the ring's stroke
DISC_R = 0.36 * 0.34 * SIZE * 1.3


def cover(d):
    """Coverage of a pixel whose centre lies d units inside an edge (negative: outside)."""
    return max(0.0, min(1.0, d + 0.5))


def main():
    c = SIZE / 2
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)
        py = y + 0.5
        for x in range(SIZE):
            px = x + 0.5
            qx = abs(px - c) - (c - CORNER)
            qy = abs(py - c) - (c - CORNER)
            dist_out = math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - CORNER
            alpha = cover(-dist_out)
            r = math.hypot(px - c, py - c)
            ink = max(cover(RING_HALF - abs(r - RING_R)), cover(DISC_R - r))
            col = [round(BG[i] + (OLIVE[i] - BG[i]) * ink) for i in range(3)]
            rows += bytes(col) + bytes([round(255 * alpha)])

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icon.png")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
