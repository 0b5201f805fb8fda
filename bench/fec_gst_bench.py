#!/usr/bin/python3
"""GStreamer's side of repair_bench's FEC comparison: rtpulpfecdec's cost per packet on an RFC 4571
stream with a fixed loss pattern, and the packets it recovers.

  fec_gst_bench.py STREAM.rtps [--drop-every N] [--runs R] [--copies C]

Drops every Nth media packet (counting media packets only, from 0: packets 0, N, 2N, ...), the
same pattern as repair_bench. The packets are fed from memory on this thread through a pad of
our own into rtpstorage ! rtpulpfecdec ! fakesink, with a GstRTPPacketLost event (what
rtpjitterbuffer sends) for each dropped packet after the FEC packet that follows it, so the whole pipeline runs synchronously here and
no jitter buffer, timer or second thread takes part. The same feed through rtpstorage ! identity
! fakesink is the reference: the decoder's cost is the difference of the two, in this thread's
CPU time, over C back-to-back copies of the lossy stream (renumbered). In each run both
pipelines live side by side and each copy is pushed into one then the other (alternating which
goes first); the run's cost is the median of those paired differences, so that whatever else the
machine does at a moment falls on both. The cost printed is the median over R runs, and `spread`
the largest run's cost over the smallest. Prints one JSON object on stdout."""

import argparse
import json
import statistics
import struct
import sys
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
    """The stream as received: packets, and for each dropped media packet its seq (an int),
    placed after the next FEC packet, where a jitter buffer that waits for the repair would
    declare it lost."""
    kept, media, pending = [], 0, []
    for p in packets:
        if p[1] & 0x7F != FEC_PT:
            media += 1
            if (media - 1) % every == 0:
                pending.append(struct.unpack(">H", p[2:4])[0])
                continue
            kept.append(p)
        else:
            kept.append(p)
            kept.extend(pending)
            pending = []
    return kept + pending


def tile(items, copies):
    packets = [p for p in items if not isinstance(p, int)]
    seqs = [struct.unpack(">H", p[2:4])[0] for p in packets] + [p for p in items if isinstance(p, int)]
    stamps = [struct.unpack(">I", p[4:8])[0] for p in packets]
    span = (max(seqs) - min(seqs) + 1) & 0xFFFF
    ts_span = (max(stamps) - min(stamps) + 3000) & 0xFFFFFFFF
    out = []
    for k in range(copies):
        for p in items:
            if isinstance(p, int):
                out.append((p + k * span) & 0xFFFF)
                continue
            q = bytearray(p)
            struct.pack_into(">H", q, 2, (struct.unpack(">H", p[2:4])[0] + k * span) & 0xFFFF)
            struct.pack_into(">I", q, 4, (struct.unpack(">I", p[4:8])[0] + k * ts_span) & 0xFFFFFFFF)
            if p[1] & 0x7F == FEC_PT:
                struct.pack_into(">H", q, 14, (struct.unpack(">H", p[14:16])[0] + k * span) & 0xFFFF)
            out.append(bytes(q))
    return out


def feed(items, base):
    """What is pushed: the buffers between two losses as one buffer list (stamped from their RTP
    time, so that rtpstorage keeps only its 2 s), and a loss event for each dropped packet; built
    before timing, so that the timed loop costs one Python call per loss."""
    out = []
    for p in items:
        if isinstance(p, int):
            out.append(Gst.Event.new_custom(Gst.EventType.CUSTOM_DOWNSTREAM, Gst.Structure.from_string(
                "GstRTPPacketLost, seqnum=(uint)%d, timestamp=(guint64)0, duration=(guint64)0, "
                "retry=(uint)0" % p)[0]))
        else:
            b = Gst.Buffer.new_wrapped(p)
            ts = struct.unpack(">I", p[4:8])[0]
            b.pts = ((ts - base) & 0xFFFFFFFF) * Gst.SECOND // 90000
            if not out or not isinstance(out[-1], Gst.BufferList):
                out.append(Gst.BufferList.new())
            out[-1].insert(-1, b)
    return out


class Pipeline:
    """rtpstorage ! element ! fakesink, driven from this thread through a pad of our own."""

    def __init__(self, ssrc, element):
        self.pipe = Gst.parse_launch(
            "rtpstorage name=st size-time=2000000000 ! %s name=el "
            "! fakesink sync=false async=false" % element)
        st, self.el = self.pipe.get_by_name("st"), self.pipe.get_by_name("el")
        self.decoder = element.startswith("rtpulpfecdec")
        if self.decoder:
            self.el.set_property("storage", st.get_property("internal-storage"))
        self.src = Gst.Pad.new("drive", Gst.PadDirection.SRC)
        self.src.set_active(True)
        self.src.link(st.get_static_pad("sink"))
        self.pipe.set_state(Gst.State.PLAYING)
        self.pipe.get_state(Gst.CLOCK_TIME_NONE)
        self.src.push_event(Gst.Event.new_stream_start("fec-bench"))
        self.src.push_event(Gst.Event.new_caps(Gst.Caps.from_string(
            "application/x-rtp,media=video,clock-rate=90000,encoding-name=RAW,payload=96,"
            "ssrc=(uint)%d" % ssrc)))
        seg = Gst.Segment()
        seg.init(Gst.Format.TIME)
        self.src.push_event(Gst.Event.new_segment(seg))

    def push(self, pushed):
        """This thread's CPU seconds to push what feed() built."""
        start = time.thread_time()
        for x in pushed:
            if isinstance(x, Gst.Event):
                self.src.push_event(x)
            elif self.src.push_list(x) != Gst.FlowReturn.OK:
                raise SystemExit("pipeline refused a buffer")
        return time.thread_time() - start

    def recovered(self):
        return self.el.get_property("recovered") if self.decoder else None

    def close(self):
        self.pipe.set_state(Gst.State.NULL)


def one_run(ssrc, copies, decoder, per_copy, base):
    """The decoder's cost per packet: both pipelines side by side, each copy of the stream pushed
    into one then the other (alternating which goes first), the median of the paired
    differences, so that what else the machine does at that moment falls on both."""
    dec, ref = Pipeline(ssrc, decoder), Pipeline(ssrc, "identity")
    diffs, tdec, tref = [], 0.0, 0.0
    for k, chunk in enumerate(copies):
        a, b = feed(chunk, base), feed(chunk, base)
        if k % 2 == 0:
            d, r = dec.push(a), ref.push(b)
        else:
            r, d = ref.push(b), dec.push(a)
        tdec += d
        tref += r
        diffs.append(d - r)
    dec.close()
    ref.close()
    return statistics.median(diffs) * 1e9 / per_copy, tdec, tref


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("stream")
    ap.add_argument("--drop-every", type=int, default=4)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--copies", type=int, default=400)
    a = ap.parse_args()
    Gst.init(None)
    items = lossy(read_stream(a.stream), a.drop_every)
    first = next(p for p in items if not isinstance(p, int))
    ssrc = struct.unpack(">I", first[8:12])[0]
    decoder = "rtpulpfecdec pt=%d" % FEC_PT
    once = Pipeline(ssrc, decoder)
    base = struct.unpack(">I", first[4:8])[0]
    once.push(feed(items, base))
    recovered = once.recovered()
    once.close()
    timed = tile(items, a.copies)
    copies = [timed[i:i + len(items)] for i in range(0, len(timed), len(items))]
    per_copy = sum(1 for p in items if not isinstance(p, int))
    costs, decode, ident = [], [], []
    for _ in range(a.runs):
        c, d, r = one_run(ssrc, copies, decoder, per_copy, base)
        costs.append(c)
        decode.append(d)
        ident.append(r)
    positive = [c for c in costs if c > 0]
    results = {
        "packets_fed": per_copy,
        "losses": sum(1 for p in items if isinstance(p, int)),
        "recovered": recovered,
        "timed_packets": per_copy * a.copies,
        "decode_s": statistics.median(decode),
        "identity_s": statistics.median(ident),
        "cost_ns_per_packet": statistics.median(costs),
        "cost_ns_runs": costs,
        "spread": max(positive) / min(positive) if len(positive) == len(costs) else None,
    }
    json.dump(results, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
