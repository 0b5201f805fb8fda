#!/usr/bin/env python3
"""Writes the seed corpus of relay_rtp_fuzz into corpus/relay_rtp/ (run from anywhere).

Each seed: records of [kind/step][length, 16-bit][bytes]; kind bit 0 set = from the camera,
the other bits advance the clock in 8 ms steps."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "relay_rtp")
SSRC = 0x11223344


def rtp(seq, ssrc=SSRC, size=40):
    return struct.pack(">BBHII", 0x80, 96, seq & 0xFFFF, (seq * 3000) & 0xFFFFFFFF, ssrc) + bytes(i & 0xFF for i in range(size))


def sender_report(ssrc):
    return struct.pack(">BBHIQIII", 0x80, 200, 6, ssrc, 0xE123456789ABCDEF, 1, 2, 3)


def nack(seqs, ssrc=SSRC, sub=1, count=None):
    n = len(seqs) if count is None else count
    return b"NCK!" + struct.pack(">BIB", sub, ssrc, n) + b"".join(struct.pack(">H", s) for s in seqs)


def rec(data, camera=False, step=0):
    return bytes([(step << 1) | (1 if camera else 0)]) + struct.pack(">H", len(data)) + data


def stream(n, start=0, size=40):
    return b"".join(rec(rtp(start + i, size=size), camera=True) for i in range(n))


SEEDS = {
    "answered": stream(40) + rec(nack(list(range(0, 32)))) + rec(nack(list(range(32, 40)))),
    "evicted": stream(10) + rec(nack([5000, 1])) + rec(nack([1], ssrc=0x99)),
    "magic_only": stream(2) + rec(b"NCK!") + rec(b"NCK"),
    "bad_counts": stream(2) + rec(nack([], count=0)) + rec(nack([1] * 33)) + rec(nack([1, 2], count=5)),
    "bad_subtype": stream(2) + rec(nack([1], sub=2)),
    "rtcp_and_runts": rec(sender_report(SSRC), camera=True) + rec(b"ab", camera=True)
    + rec(b"\x40" + rtp(3)[1:], camera=True) + rec(sender_report(SSRC)) + rec(b""),
    "paced_over_time": stream(96, size=8) + b"".join(rec(nack(list(range(k, k + 32))), step=60) for k in (0, 32, 64))
    + rec(b"", step=127),
    "return_path": stream(3) + rec(b"\x80\xc9\x00\x01" + struct.pack(">I", 7)) + rec(b"hello"),
    "big": rec(rtp(1, size=1400), camera=True) + rec(rtp(2, size=2000), camera=True) + rec(nack([1, 2])),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
