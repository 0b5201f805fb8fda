#!/usr/bin/env python3
"""Writes the seed corpus of protocol_fuzz into corpus/protocol/ (run from anywhere)."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "protocol")
SESSION = 0x01020304


def envelope(msg_type, payload=b"", tunnel=0, session=SESSION):
    return b"QB" + struct.pack(">BBIB", 2, msg_type, session, tunnel) + payload


def nack(seqs, ssrc=0x11223344):
    return b"NCK!" + struct.pack(">BIB", 1, ssrc, len(seqs)) + b"".join(struct.pack(">H", s) for s in seqs)


def open_tunnel(tid, kind, server_port, local_port, addr):
    a = addr.encode()
    return struct.pack(">HBHHB", tid, kind, server_port, local_port, len(a)) + a


SEEDS = {
    "keepalive": envelope(4),
    "open_tunnel_udp": envelope(17, open_tunnel(1, 1, 40001, 14550, "127.0.0.1:14550")),
    "open_tunnel_rtp_300": envelope(17, open_tunnel(300, 5, 40002, 5600, "")),
    "close_tunnel": envelope(18, struct.pack(">H", 7)),
    "peer_status_up": envelope(19, b"\x01"),
    "ping": envelope(22, struct.pack(">HQ", 9, 1700000000123)),
    "peer_timeout": envelope(23, struct.pack(">H", 30)),
    "register_nack": envelope(25, b"invalid auth"),
    "request_tunnel_nack": envelope(33, struct.pack(">HB", 4, 2)),
    "recording_start": envelope(34, b"\x01"),
    "detection_arm": envelope(53, struct.pack(">IHB", 1000, 1280, 80)),
    "tunnel_data_nack": envelope(48, nack([100, 101, 205]), tunnel=5),
    "nack_bare": nack([1, 2, 3, 3]),
    "tunnel_register": envelope(49, b"\x01" + bytes(range(32)), tunnel=5),
    "operator_identity": envelope(51, struct.pack(">H", 4) + b"op-7" + bytes(32)),
    "recording_status": envelope(35, b"\x01\x05a.mp4\x02ok" + struct.pack(">d", 12.5)),
    "bad_version": b"QB\x01\x04" + bytes(5),
    # Long enough for the 255-byte text cuts of the recording status encoder.
    "register_nack_long_utf8": envelope(25, ("\u00e9\u20ac\U0001f681x" * 80).encode()),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
