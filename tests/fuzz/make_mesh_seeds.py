#!/usr/bin/env python3
"""Writes the seeds of mesh_frames_fuzz, mesh_sd_fuzz and mesh_frame_handler_fuzz into corpus/."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
key = bytes([0xA1, 0xB2, 0xC3]) + bytes(range(29))


def wire(p):
    return b">" + struct.pack("<H", len(p)) + p


def contact(code, lat, lon):
    return (bytes([code]) + key + bytes([4, 0, 0xFF]) + bytes(64) + b"buoy".ljust(32, b"\0")
            + struct.pack("<Iiii", 1700000000, int(lat * 1e6), int(lon * 1e6), 1700000100))


self_info = (bytes([5, 1, 22, 30]) + key + struct.pack("<ii", 52500000, -1250000) + bytes(4)
             + struct.pack("<II", 869525, 250000) + bytes([11, 5]) + b"gw-one")
lpp = (bytes([1, 103, 0, 215, 1, 104, 80, 1, 116, 1, 146, 1, 137]) + struct.pack(">ii", 105000000, 202500000)
       + bytes([1, 138, 5, 1, 133]) + struct.pack(">I", 1700000000) + bytes([1, 139, 4, 210, 1, 144, 0, 85]))
telemetry = bytes([0x8B, 0]) + key[:6] + lpp
device = bytes([13, 9, 175, 8]) + bytes(4) + b"12 Jan 2026".ljust(12, b"\0") + b"Heltec".ljust(40, b"\0") + b"v1.9".ljust(20, b"\0")
frames = {
    "self_info": self_info,
    "contact": contact(3, 1.5, 2.25),
    "new_advert": contact(0x8A, -33.5, 151.25),
    "telemetry": telemetry,
    "device_info": device,
    "battery": bytes([12, 0x3C, 0x0F, 0, 4, 0, 0, 0, 16, 0, 0]),
    "channel_data": bytes([27, 8, 0, 0, 3, 0, 0x34, 0x12, len(lpp)]) + lpp,
    "advert": bytes([0x80]) + key,
    "login_ok": bytes([0x85, 0]) + key[:6],
}
out = os.path.join(here, "corpus", "mesh_frames")
os.makedirs(out, exist_ok=True)
for name, p in frames.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(b"noise" + wire(p) + wire(b"\x00"))
with open(os.path.join(out, "stream"), "wb") as f:
    f.write(b"".join(wire(p) for p in frames.values()))

rec = (bytes([2]) + struct.pack("<IBiihhhhhhhHBB", 1700000000, 5, -338688000, 1512093000, -1000, 2, 3, 4, 5, 77, -55, 10132, 81, 9)
       + struct.pack("<12H", *range(1000, 1012)))
assert len(rec) == 56
out = os.path.join(here, "corpus", "mesh_sd")
os.makedirs(out, exist_ok=True)
with open(os.path.join(out, "three_and_tail"), "wb") as f:
    f.write(rec * 3 + rec[:10])

# mesh_frame_handler: a flags byte (1 mesh-only session, 2 relay live, 4 role proxy, 8 cloud link
# up, 16 node model, 32 node a1b2c3 ignored, 64 frame log), a queue-capacity byte (1 + b % 8),
# then serial bytes.
bad_name = (bytes([0x8A]) + bytes([0x0C, 0x28, 0xFF]) + bytes(29) + bytes([2, 0, 0xFF]) + bytes(64)
            + b"\xc3\x28\xff\xfe bu\xe2\x82".ljust(32, b"\0")
            + struct.pack("<Iiii", 1700000000, int(-33.8688 * 1e6), int(151.2093 * 1e6), 1700000100))
bad_telemetry = bytes([0x8B, 0, 0x0C, 0x28, 0xFF, 0, 0, 0]) + lpp
handler = {
    "forwarding": (1 | 8 | 16, 3, ["contact", "telemetry", "telemetry", "new_advert", "advert", "telemetry",
                                   "telemetry"]),
    "relay_proxy_link_down": (2 | 4 | 16, 0, ["telemetry", "telemetry", "new_advert", "contact", "advert"]),
    "client_role": (2 | 16 | 8, 1, ["telemetry", "new_advert", "telemetry", "new_advert"]),
    "ignored": (1 | 8 | 16 | 32, 7, ["contact", "telemetry", "advert", "new_advert", "self_info"]),
    "no_model_framelog": (1 | 64, 2, ["telemetry", "advert", "new_advert", "device_info", "battery"]),
}
out = os.path.join(here, "corpus", "mesh_frame_handler")
os.makedirs(out, exist_ok=True)
for name, (flags, cap, names) in handler.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([flags, cap]) + b"".join(wire(frames[n]) for n in names))
with open(os.path.join(out, "bad_names"), "wb") as f:
    f.write(bytes([1 | 8 | 16, 4]) + wire(bad_name) + wire(bad_telemetry) + wire(bytes([0x80, 0x0C, 0x28, 0xFF]) + bytes(29)))
