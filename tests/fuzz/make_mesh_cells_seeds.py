#!/usr/bin/env python3
"""Writes the seeds of mesh_cells_fuzz into corpus/mesh_cells/: a spacing byte, then a stream of
radio frames (the gateway, contacts with hostile names, full telemetry)."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def key(a, b, c):
    return bytes([a, b, c]) + bytes(range(29))


def wire(p):
    return b">" + struct.pack("<H", len(p)) + p


def contact(code, k, name, lat=0.0, lon=0.0):
    return (bytes([code]) + k + bytes([4, 0, 0xFF]) + bytes(64) + name[:32].ljust(32, b"\0")
            + struct.pack("<Iiii", 1700000000, int(lat * 1e6), int(lon * 1e6), 1700000100))


gw = key(0, 0, 1)
self_info = (bytes([5, 1, 22, 30]) + gw + struct.pack("<ii", 52500000, -1250000) + bytes(4)
             + struct.pack("<II", 869525, 250000) + bytes([11, 5]) + b"gw-one")
lpp = (bytes([1, 103, 0, 215, 1, 104, 80, 1, 115, 0x27, 0x6D, 1, 116, 1, 105, 1, 137])
       + struct.pack(">ii", 543219876, -30412345) + bytes([1, 138, 5, 1, 133])
       + struct.pack(">I", 1700000000) + bytes([1, 121, 0, 12, 1, 139, 0, 0, 1, 144, 0, 0, 1, 140, 2]))


def telemetry(k):
    return bytes([0x8B, 0]) + k[:6] + lpp


seeds = {
    "gateway_only": bytes([1]) + wire(self_info) + wire(bytes([12, 0, 0, 0, 4, 0, 0, 0, 16, 0, 0])),
    "hostile_names": bytes([3]) + b"".join(wire(contact(0x8A, key(0xA0 + i, 0, i), n)) for i, n in enumerate([
        b"<b>bold</b>", b"R&D & Co", "tide\U0001F30Agaugess\U0001F30Abuoy".encode(),
        b"\xff\xfe\xc3broken", "Bo\u00f6y-\u00e9t\u00e9-\u00e0-st\u00f8rm".encode()])),
    "full_telemetry": bytes([40]) + wire(self_info) + wire(contact(3, key(0xB0, 1, 2), b"stored"))
    + wire(contact(0x8A, key(0xC0, 3, 4), b"buoy", 54.3, -3.04)) + wire(telemetry(key(0xC0, 3, 4))),
    "stale": bytes([200]) + wire(contact(0x8A, key(0xD0, 5, 6), b"old")) + wire(bytes([0x80]) + key(0xE0, 7, 8))
    + wire(telemetry(key(0xD0, 5, 6))),
}
out = os.path.join(here, "corpus", "mesh_cells")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
