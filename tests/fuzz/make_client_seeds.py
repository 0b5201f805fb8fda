#!/usr/bin/env python3
"""Writes the seeds of client_control_fuzz: runs of envelopes a relay server sends a client."""
import hashlib
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "client_control")
SID = 0x01020304


def env(typ, payload=b"", tunnel=0):
    return b"QB\x02" + bytes([typ]) + struct.pack(">I", SID) + bytes([tunnel]) + payload


def open_tunnel(tid, kind, sport, lport, target):
    t = target.encode()
    return env(17, struct.pack(">HBHHB", tid, kind, sport, lport, len(t)) + t)


SEEDS = [
    env(16),
    env(16) + open_tunnel(3, 2, 40000, 5760, "@mavlink") + env(48, b"\xfd\x09" + b"\x00" * 10, 3),
    open_tunnel(3, 2, 1, 5760, "@mavlink") + open_tunnel(3, 2, 1, 5760, "@mavlink")
    + open_tunnel(3, 5, 1, 5760, "@rtp") + env(18, struct.pack(">H", 3)),
    open_tunnel(1, 2, 1, 1, "a") + open_tunnel(2, 5, 1, 5600, "b") + open_tunnel(4, 4, 1, 9000, "c")
    + env(19, b"\x01") + env(19, b"\x00"),
    open_tunnel(7, 1, 1, 2, "x") + open_tunnel(8, 3, 1, 2, "y") + env(24, struct.pack(">H", 7)),
    env(22, struct.pack(">HQ", 7, 123456789) + b"\xaa\xbb") + env(22, b"\x00" * 9),
    env(23, b"\x00\x1e") + env(23, b"\x00") + env(20) + env(21),
    env(25, b"bad key\n\x1b[2J") + env(25),
    env(33, b"\x00\x09\x02") + env(33, b"\x00"),
    env(34, b"\x01") + env(36) + env(53, b"\x00" * 7) + env(54) + env(0xEE, b"\x01"),
    env(16, tunnel=5) + env(48, b"data", 9) + b"QB\x01\x10" + b"\x00" * 5 + b"QB",
    open_tunnel(300, 2, 1, 5760, "@mavlink") + env(48, b"\x01", 300 & 0xFF),
]

os.makedirs(OUT, exist_ok=True)
for seed in SEEDS:
    name = hashlib.sha1(seed).hexdigest()
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(seed)
print(f"{len(SEEDS)} seeds in {OUT}")
