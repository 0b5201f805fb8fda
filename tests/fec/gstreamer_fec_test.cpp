// Streams protected by GStreamer's rtpulpfecenc: the committed fixtures and a live encoder run.
// Media packets are dropped by table, the rest replayed in file order, and every rebuilt packet
// is compared byte for byte with the dropped original.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fec/fec.h"
#include "support/rtp_stream_file.h"
#include "support/linux_peer.h"
#include "support/tools.h"

namespace quibo::fec {
namespace {

using testsupport::ReadRTPStreamFile;

// Reads bytes 2 and 3 of the fixed RTP header without a length check, so it needs a whole RTP
// packet, as does IsFEC.
std::uint16_t SeqOf(const Bytes& p) { return GetU16(p.data() + 2); }
// The top bit of byte 1 is the marker, masked off so that it cannot change the payload type
// compared.
bool IsFEC(const Bytes& p) { return (p[1] & 0x7F) == DefaultPayloadType; }

// One video frame: its media packets (up to the marker bit) and the FEC packets after them.
struct Frame {
  std::vector<std::size_t> media;  // indices into Stream::packets
  std::vector<std::size_t> fec;
};

// Frames refer to packets by index, so they stay valid when the Stream is moved or copied. The
// drop selectors return the same kind of index.
struct Stream {
  std::vector<Bytes> packets;
  std::vector<Frame> frames;
};

// open stays true until a media packet carries the marker, and FEC packets do not change it.
// Media, media with marker, FEC, media with marker gives two frames: packets 0 and 1 with FEC
// packet 2, then packet 3 alone.
Stream Split(std::vector<Bytes> packets) {
  Stream s;
  s.packets = std::move(packets);
  bool open = false;
  for (std::size_t i = 0; i < s.packets.size(); ++i) {
    const Bytes& p = s.packets[i];
    if (IsFEC(p)) {
      // An FEC packet ahead of all media belongs to no frame; back() on an empty vector would be
      // undefined.
      if (!s.frames.empty()) s.frames.back().fec.push_back(i);
      continue;
    }
    if (!open) s.frames.emplace_back();
    s.frames.back().media.push_back(i);
    open = !(p[1] & 0x80);
  }
  return s;
}

Stream Load(const char* name) {
  auto packets = ReadRTPStreamFile(QString(QUIBO_SOURCE_DIR "/tests/fixtures/fec/") + name);
  // ASSERT needs a void function, so a failed read is recorded here and an empty Stream returned;
  // callers stop on their own check of the frames.
  EXPECT_TRUE(packets.has_value()) << packets.error().Message();
  return packets ? Split(std::move(*packets)) : Stream{};
}

// What the fixtures rely on: every FEC packet parses and protects media of its own frame only.
void CheckLayout(const Stream& s) {
  for (const Frame& f : s.frames) {
    std::set<std::uint16_t> own;
    for (std::size_t i : f.media) own.insert(SeqOf(s.packets[i]));
    for (std::size_t i : f.fec) {
      auto parsed = ParseFEC(s.packets[i]);
      ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
      for (std::uint16_t seq : parsed->Header.ProtectedSeqs) {
        EXPECT_TRUE(own.count(seq)) << "FEC packet " << SeqOf(s.packets[i])
                                    << " protects " << seq << " outside its frame";
      }
    }
  }
}

struct Replay {
  std::map<std::uint16_t, Bytes> rebuilt;
  DecoderStats stats;
};

Replay ReplayWithout(const Stream& s, const std::set<std::size_t>& dropped) {
  Replay r;
  // The SSRC comes from bytes 8 to 11 of the first packet, so the stream must not be empty. The
  // decoder stamps it on rebuilt packets, which would otherwise differ from the originals.
  Decoder d = NewDecoder(GetU32(s.packets.front().data() + 8), 64);
  for (std::size_t i = 0; i < s.packets.size(); ++i) {
    if (dropped.count(i)) continue;
    const Bytes& p = s.packets[i];
    if (!IsFEC(p)) {
      d.OnSource(SeqOf(p), p);
    } else if (auto got = d.OnFEC(p)) {
      // emplace reports false for a number already in the map, so rebuilding the same packet twice
      // fails the test.
      EXPECT_TRUE(r.rebuilt.emplace(got->Seq, std::move(got->Packet)).second) << got->Seq;
    }
  }
  r.stats = d.Stats();
  return r;
}

// Checks that every rebuilt packet is a dropped one, byte for byte; returns the dropped seqs
// that did not come back.
std::set<std::uint16_t> CheckRebuilt(const Stream& s, const std::set<std::size_t>& dropped,
                                     const Replay& r) {
  // Starts with all dropped packets and strikes out each one that is rebuilt, so what remains is
  // the set that never came back.
  std::map<std::uint16_t, const Bytes*> originals;
  for (std::size_t i : dropped) originals[SeqOf(s.packets[i])] = &s.packets[i];
  for (const auto& [seq, bytes] : r.rebuilt) {
    auto it = originals.find(seq);
    if (it == originals.end()) {
      ADD_FAILURE() << "rebuilt " << seq << ", which was not lost";
      continue;
    }
    EXPECT_EQ(bytes, *it->second) << "rebuilt " << seq << " differs from the original";
    originals.erase(it);
  }
  std::set<std::uint16_t> left;
  for (const auto& [seq, p] : originals) left.insert(seq);
  return left;
}

// Which lost packets a decoder that repairs one loss per FEC packet, at the FEC packet's arrival,
// can get back: worked out on sequence-number sets alone.
std::set<std::uint16_t> Repairable(const Stream& s, const std::set<std::size_t>& dropped) {
  // have grows with received and repaired packets, got with repaired ones only. One pass in file
  // order mirrors the decoder: a repair can help a later FEC packet, never an earlier one.
  std::set<std::uint16_t> have, got;
  for (std::size_t i = 0; i < s.packets.size(); ++i) {
    if (dropped.count(i)) continue;
    if (!IsFEC(s.packets[i])) {
      have.insert(SeqOf(s.packets[i]));
      continue;
    }
    // The result is used without a check, so the stream's FEC packets must all parse; CheckLayout
    // tests that beforehand.
    const auto parsed = ParseFEC(s.packets[i]);
    std::vector<std::uint16_t> missing;
    for (std::uint16_t seq : parsed->Header.ProtectedSeqs) {
      if (!have.count(seq)) missing.push_back(seq);
    }
    if (missing.size() == 1) {
      have.insert(missing[0]);
      got.insert(missing[0]);
    }
  }
  return got;
}

using Selector = std::function<std::set<std::size_t>(const Stream&)>;

// Position k (rotating with the frame number) of every frame that has an FEC packet.
std::set<std::size_t> OnePerProtectedFrame(const Stream& s) {
  std::set<std::size_t> d;
  for (std::size_t n = 0; n < s.frames.size(); ++n) {
    const Frame& f = s.frames[n];
    // Frame 7 with four media packets loses position 3, so the losses move through the frame. The
    // divisor is not zero: Split creates a frame only to put a media packet in it.
    if (!f.fec.empty()) d.insert(f.media[n % f.media.size()]);
  }
  return d;
}

std::set<std::size_t> Positions(const Stream& s, std::vector<std::size_t> at) {
  std::set<std::size_t> d;
  for (const Frame& f : s.frames) {
    for (std::size_t k : at) {
      // Frames too short for a position keep their packets, so a one-packet frame asked for 0 and
      // 1 loses just its first.
      if (k < f.media.size()) d.insert(f.media[k]);
    }
  }
  return d;
}

std::set<std::size_t> AllOfUnprotectedFrames(const Stream& s) {
  std::set<std::size_t> d;
  for (const Frame& f : s.frames) {
    if (f.fec.empty()) d.insert(f.media.begin(), f.media.end());
  }
  return d;
}

struct DropCase {
  const char* name;
  const char* fixture;
  Selector drop;
  // kAll wants each dropped packet back and kNone wants none. kModel expects a partial repair, and
  // Repairable works out which packets return.
  enum { kAll, kNone, kModel } expect;
  bool fails_every_frame = false;  // each frame has exactly one FEC packet over the drops
  bool skips_every_fec = false;    // no FEC packet protects a dropped packet
};

TEST(GStreamerFECTest, RebuildsDroppedPacketsFromCommittedStreams) {
  const std::vector<DropCase> cases = {
      {"one per frame", "p25.rtps", OnePerProtectedFrame, DropCase::kAll},
      {"one per protected frame", "p10.rtps", OnePerProtectedFrame, DropCase::kAll},
      {"one per frame, overlapping masks", "p50.rtps", OnePerProtectedFrame, DropCase::kAll},
      {"first two of every frame", "p25.rtps",
       [](const Stream& s) { return Positions(s, {0, 1}); }, DropCase::kNone, true},
      {"unprotected frames whole", "p10.rtps", AllOfUnprotectedFrames, DropCase::kNone, false,
       true},
      {"two per frame, one after the other", "p50.rtps",
       [](const Stream& s) { return Positions(s, {3, 4}); }, DropCase::kModel},
      {"middle two per frame", "p50.rtps", [](const Stream& s) { return Positions(s, {1, 2}); },
       DropCase::kModel},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + ": " + c.name);
    const Stream s = Load(c.fixture);
    ASSERT_FALSE(s.frames.empty());
    CheckLayout(s);
    const std::set<std::size_t> dropped = c.drop(s);
    ASSERT_FALSE(dropped.empty());
    const Replay r = ReplayWithout(s, dropped);
    const std::set<std::uint16_t> left = CheckRebuilt(s, dropped, r);

    std::size_t fec = 0, protectedFrames = 0;
    for (const Frame& f : s.frames) {
      fec += f.fec.size();
      protectedFrames += !f.fec.empty();
    }
    // The selectors pick media indexes only, so each FEC packet of the stream reaches the decoder
    // and is counted.
    EXPECT_EQ(r.stats.FECReceived, fec);
    switch (c.expect) {
      case DropCase::kAll:
        EXPECT_TRUE(left.empty()) << left.size() << " of " << dropped.size() << " not rebuilt";
        EXPECT_EQ(r.stats.RecoveredOK, dropped.size());
        EXPECT_EQ(r.stats.RecoveredFailed, 0u);
        break;
      case DropCase::kNone:
        EXPECT_TRUE(r.rebuilt.empty());
        EXPECT_EQ(r.stats.RecoveredOK, 0u);
        break;
      case DropCase::kModel: {
        const std::set<std::uint16_t> want = Repairable(s, dropped);
        // The model must predict some repairs but not all; otherwise the case would show no more
        // than kAll or kNone does.
        EXPECT_FALSE(want.empty());
        EXPECT_LT(want.size(), dropped.size());
        std::set<std::uint16_t> got;
        for (const auto& [seq, p] : r.rebuilt) got.insert(seq);
        EXPECT_EQ(got, want);
        break;
      }
    }
    if (c.fails_every_frame) {
      // One FEC packet per frame covers two losses, so each frame adds exactly one failure.
      EXPECT_EQ(r.stats.RecoveredFailed, s.frames.size());
    }
    if (c.skips_every_fec) {
      EXPECT_LT(protectedFrames, s.frames.size());
      // The losses lie in frames without FEC, so each FEC packet finds everything it protects
      // present and has nothing to rebuild.
      EXPECT_EQ(r.stats.RecoveredSkipped, fec);
    }
  }
}

TEST(GStreamerFECTest, RefusesTheLongMask) {
  const Stream s = Load("longmask.rtps");
  ASSERT_EQ(s.frames.size(), 1u);
  ASSERT_EQ(s.frames[0].fec.size(), 1u);
  const Bytes& fecPacket = s.packets[s.frames[0].fec[0]];
  auto parsed = ParseFEC(fecPacket);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().Is(ErrLongMaskUnsup));

  const Replay r = ReplayWithout(s, {s.frames[0].media[3]});
  EXPECT_TRUE(r.rebuilt.empty());
  EXPECT_EQ(r.stats.FECReceived, 1u);
  // A refused packet counts as received but moves no outcome counter, not even the failed one,
  // although a media packet of its frame is missing.
  EXPECT_EQ(r.stats.RecoveredOK + r.stats.RecoveredFailed + r.stats.RecoveredSkipped, 0u);
}

TEST(GStreamerFECTest, RebuildsFromALiveEncoder) {
  QUIBO_REQUIRE_TOOL("gst-launch-1.0");
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString out = dir.filePath("live.rtps");
  // A 16x16 I420 frame is 384 bytes, so an mtu of 120 splits each one over several packets and
  // gives the encoder a group to protect. The pt value has to equal DefaultPayloadType, or Split
  // would file FEC packets as media.
  const auto run = testsupport::RunTool(
      "gst-launch-1.0",
      {"-q", "videotestsrc", "num-buffers=30", "pattern=snow", "!",
       "video/x-raw,format=I420,width=16,height=16,framerate=30/1", "!", "rtpvrawpay", "mtu=120",
       "!", "rtpulpfecenc", "pt=124", "percentage=25", "!", "rtpstreampay", "!", "filesink",
       "location=" + testsupport::LinuxPathOf(out)});  // inside an argument: the Linux side's name
  ASSERT_EQ(run.exit_code, 0) << run.err.toStdString();

  auto packets = ReadRTPStreamFile(out);
  ASSERT_TRUE(packets.has_value()) << packets.error().Message();
  const Stream s = Split(std::move(*packets));
  ASSERT_EQ(s.frames.size(), 30u);
  CheckLayout(s);
  // With this and the frame count, the selector below drops exactly 30 packets, one from each
  // frame.
  for (const Frame& f : s.frames) ASSERT_FALSE(f.fec.empty()) << "a frame without FEC";

  const std::set<std::size_t> dropped = OnePerProtectedFrame(s);
  const Replay r = ReplayWithout(s, dropped);
  EXPECT_TRUE(CheckRebuilt(s, dropped, r).empty());
  EXPECT_EQ(r.stats.RecoveredOK, dropped.size());
  EXPECT_EQ(r.stats.RecoveredFailed, 0u);
}

}  // namespace
}  // namespace quibo::fec
