#!/usr/bin/env python3
"""Writes the seed corpus of fec_fuzz into corpus/fec/ from the committed ULPFEC fixtures:
each seed is a run of packets of one fixture in fec_fuzz's record form, with a packet left out."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures", "fec")
OUT = os.path.join(HERE, "corpus", "fec")


def packets(name):
    data = open(os.path.join(FIXTURES, name), "rb").read()
    pos, out = 0, []
    while pos < len(data):
        (n,) = struct.unpack(">H", data[pos:pos + 2])
        out.append(data[pos + 2:pos + 2 + n])
        pos += 2 + n
    return out


def record(p):
    tag = 1 if (p[1] & 0x7F) == 124 else 0
    return struct.pack(">BH", tag, len(p)) + p


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, first, count, skip in [("p25.rtps", 0, 12, 2), ("p50.rtps", 0, 14, 3),
                                     ("p10.rtps", 0, 18, 1), ("longmask.rtps", 0, 25, 5)]:
        ps = packets(name)[first:first + count]
        seed = b"".join(record(p) for i, p in enumerate(ps) if i != skip)
        with open(os.path.join(OUT, name.replace(".rtps", "")), "wb") as f:
            f.write(seed)


if __name__ == "__main__":
    main()
