#!/usr/bin/env python3
"""Writes the seed corpus of rtp_fuzz into corpus/rtp/ (run from anywhere).

Each seed: one byte choosing the ring size, then records of [length][clock step][packet]."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "rtp")


def rtp(seq, ssrc=0x11223344, pt=96, payload=b"\x01\x02\x03\x04"):
    return struct.pack(">BBHII", 0x80, pt, seq & 0xFFFF, 0, ssrc) + payload


def sender_report(ssrc):
    return struct.pack(">BBHIQIII", 0x80, 200, 6, ssrc, 0x0102030405060708, 1, 2, 3)


def records(pkts, ring=4):
    b = bytes([ring])
    for step, p in pkts:
        b += bytes([len(p), step]) + p
    return b


SEEDS = {
    "gap_and_late": records([(0, rtp(10)), (0, rtp(13)), (100, rtp(11)), (200, rtp(12))]),
    "wrap": records([(0, rtp(65535)), (0, rtp(1)), (0, rtp(0))]),
    "reset_jump": records([(0, rtp(100)), (0, rtp(1100)), (0, rtp(1099))]),
    "largest_gap": records([(0, rtp(100)), (0, rtp(1099))]),
    "rtcp_mixed": records([(0, rtp(1)), (0, sender_report(0xCAFE)), (0, rtp(2)), (0, sender_report(0x11223344))]),
    "many_ssrcs": records([(0, rtp(i, ssrc=i * 7919)) for i in range(12)]),
    "evict_ring": records([(0, rtp(i)) for i in range(10)], ring=3),
    "duplicates": records([(0, rtp(5, payload=b"A")), (0, rtp(5, payload=b"B")), (0, rtp(5))]),
    "runt": records([(0, rtp(1)[:11]), (0, b"\x40" + rtp(2)[1:])]),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
