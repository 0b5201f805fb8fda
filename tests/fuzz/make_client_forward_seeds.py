#!/usr/bin/env python3
"""Writes the seed corpus of client_forward_fuzz into corpus/client_forward/ (run from anywhere).

Each seed: one flags byte (1: jitter buffer, 2: NACK, 4: FEC off), then records of
[length, 2 bytes big-endian][clock step in ms][datagram]."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "client_forward")
SSRC = 0x0A0B0C0D


def rtp(seq, pt=96, payload=None, ssrc=SSRC, ts=0):
    if payload is None:
        payload = bytes((seq * 7 + i) & 0xFF for i in range(40))
    return struct.pack(">BBHII", 0x80, pt, seq & 0xFFFF, ts, ssrc) + payload


def fec(sources, sn_base, mask, seq):
    """Level-0 ULPFEC over sources[i] = sn_base + i where mask bit 15 - i is set."""
    bits = mpt = ts = length = 0
    covered = [s for i, s in enumerate(sources) if mask & (0x8000 >> i)]
    longest = max(len(s) - 12 for s in covered)
    payload = bytearray(longest)
    for s in covered:
        bits ^= s[0] & 0x3F
        mpt ^= s[1]
        ts ^= struct.unpack(">I", s[4:8])[0]
        length ^= len(s) - 12
        for i, b in enumerate(s[12:]):
            payload[i] ^= b
    body = struct.pack(">BBHIHHH", bits, mpt, sn_base, ts, length, longest, mask) + bytes(payload)
    return rtp(seq, pt=124, payload=body)


def sender_report(ssrc):
    return struct.pack(">BBHIQIII", 0x80, 200, 6, ssrc, 0xE123456789ABCDEF, 1, 2, 3)


def records(flags, pkts):
    b = bytes([flags])
    for step, p in pkts:
        b += struct.pack(">HB", len(p), step) + p
    return b


src = [rtp(s) for s in range(10, 14)]
SEEDS = {
    "plain": records(0, [(1, rtp(s)) for s in range(5)]),
    "fec_repair": records(2, [(1, fec([rtp(0), rtp(1)], 0, 0xC000, 500)), (1, src[0]),
                              (1, src[1]), (1, src[3]), (80, fec(src, 10, 0xF000, 501))]),
    "gap_nack": records(2, [(1, rtp(100)), (1, rtp(104)), (80, rtp(105)), (250, rtp(106))]),
    "rtcp_mixed": records(3, [(1, sender_report(SSRC)), (1, rtp(1)), (5, rtp(3)),
                              (30, sender_report(0x11111111))]),
    "jitter_large": records(1, [(5, rtp(1, payload=bytes(3000))), (10, rtp(2)), (30, rtp(3))]),
    "runts": records(7, [(1, b"\x80"), (1, b"\x80\x60\x00"), (1, bytes(11)),
                         (1, b"\x40" + rtp(9)[1:])]),
    "fec_off": records(4, [(1, fec(src, 10, 0xF000, 7)), (1, rtp(8))]),
    "wrap": records(3, [(1, rtp(65534)), (1, rtp(1)), (100, rtp(65535))]),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
