#!/usr/bin/python3
"""GStreamer's side of repair_bench's FEC comparison: replays an RFC 4571 stream with a fixed loss
pattern through filesrc ! rtpstreamdepay ! rtpstorage ! rtpjitterbuffer ! rtpulpfecdec ! fakesink and prints the
decoder's `recovered` count and the pipeline time, with passthrough=false and passthrough=true.

  fec_gst_bench.py STREAM.rtps [--drop-every N] [--repeats R] [--copies C]

Drops every Nth media packet (counting media packets only, from 0: packets 0, N, 2N, ...), the
same pattern as repair_bench. The recovered counts are for one pass over the stream; the times
are for C back-to-back copies of the lossy stream (renumbered, so the setup of a pipeline does
not drown the decoder's cost), median of R runs. Prints one JSON object on stdout."""

import argparse
import json
import os
import struct
import sys
import tempfile
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

FEC_PT = 124


def read_stream(path):
    data = open(path, "rb").read()
    pos, out = 0, []
    while pos < len(data):
        (n,) = struct.unpack(">H", data[pos:pos + 2])
        out.append(data[pos + 2:pos + 2 + n])
        pos += 2 + n
    return out


def lossy(packets, every):
    kept, media = [], 0
    for p in packets:
        if p[1] & 0x7F != FEC_PT:
            media += 1
            if (media - 1) % every == 0:
                continue
        kept.append(p)
    return kept


def tile(packets, copies):
    seqs = [struct.unpack(">H", p[2:4])[0] for p in packets]
    stamps = [struct.unpack(">I", p[4:8])[0] for p in packets]
    span = (max(seqs) - min(seqs) + 1) & 0xFFFF
    ts_span = (max(stamps) - min(stamps) + 3000) & 0xFFFFFFFF
    out = []
    for k in range(copies):
        for p in packets:
            q = bytearray(p)
            struct.pack_into(">H", q, 2, (struct.unpack(">H", p[2:4])[0] + k * span) & 0xFFFF)
            struct.pack_into(">I", q, 4, (struct.unpack(">I", p[4:8])[0] + k * ts_span) & 0xFFFFFFFF)
            if p[1] & 0x7F == FEC_PT:
                struct.pack_into(">H", q, 14, (struct.unpack(">H", p[14:16])[0] + k * span) & 0xFFFF)
            out.append(bytes(q))
    return out


def write_stream(path, packets):
    with open(path, "wb") as f:
        f.write(b"".join(struct.pack(">H", len(p)) + p for p in packets))


def run(path, ssrc, passthrough):
    pipe = Gst.parse_launch(
        "filesrc location=%s ! application/x-rtp-stream ! rtpstreamdepay "
        "! application/x-rtp,media=video,clock-rate=90000,encoding-name=RAW,payload=96,"
        "ssrc=(uint)%d "
        "! rtpstorage name=st size-time=2000000000 "
        "! rtpjitterbuffer name=jb do-lost=true latency=40 "
        "! rtpulpfecdec name=dec pt=%d passthrough=%s ! fakesink sync=false"
        % (path, ssrc, FEC_PT, "true" if passthrough else "false"))
    st, jb, dec = (pipe.get_by_name(n) for n in ("st", "jb", "dec"))
    dec.set_property("storage", st.get_property("internal-storage"))
    jb.connect("request-pt-map", lambda _jb, pt: Gst.Caps.from_string(
        "application/x-rtp,media=video,clock-rate=90000,payload=%d" % pt))
    start = time.perf_counter()
    pipe.set_state(Gst.State.PLAYING)
    msg = pipe.get_bus().timed_pop_filtered(
        120 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    elapsed = time.perf_counter() - start
    recovered = dec.get_property("recovered")
    unrecovered = dec.get_property("unrecovered")
    pipe.set_state(Gst.State.NULL)
    if msg is None or msg.type == Gst.MessageType.ERROR:
        raise SystemExit("pipeline failed: %s" % (msg.parse_error() if msg else "timeout"))
    return recovered, unrecovered, elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("stream")
    ap.add_argument("--drop-every", type=int, default=4)
    ap.add_argument("--repeats", type=int, default=9)
    ap.add_argument("--copies", type=int, default=200)
    a = ap.parse_args()
    Gst.init(None)
    packets = lossy(read_stream(a.stream), a.drop_every)
    ssrc = struct.unpack(">I", packets[0][8:12])[0]
    with tempfile.TemporaryDirectory() as tmp:
        once, timed = os.path.join(tmp, "once.rtps"), os.path.join(tmp, "timed.rtps")
        write_stream(once, packets)
        tiled = tile(packets, a.copies)
        write_stream(timed, tiled)
        rec, unrec, _ = run(once, ssrc, False)
        results = {"packets_fed": len(packets), "recovered": rec, "unrecovered": unrec}
        for passthrough in (False, True):
            times = sorted(run(timed, ssrc, passthrough)[2] for _ in range(a.repeats))
            results["passthrough_s" if passthrough else "decode_s"] = times[len(times) // 2]
    timed = tiled
    results["timed_packets"] = len(timed)
    results["cost_ns_per_packet"] = (
        (results["decode_s"] - results["passthrough_s"]) * 1e9 / len(timed))
    json.dump(results, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
