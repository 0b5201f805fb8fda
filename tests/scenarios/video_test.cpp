// Camera to ground-control software: ffmpeg pushes an H.264 clip as RTP to the relay's sink
// port; the video travels through the fake relay server (fixed losses, optionally ULPFEC from
// GStreamer and NACK translation) and the client to a local port where a second ffmpeg decodes
// it. A frame counts as delivered when its decoded md5 equals the source frame's.

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "clilog/clilog.h"
#include "support/counting_station.h"
#include "support/fake_relay_server.h"
#include "support/ffmpeg_peer.h"
#include "support/tools.h"
#include "support/video_session.h"

namespace quibo {
namespace {

using testsupport::FFmpegRTPDecoder;
using testsupport::FFmpegRTPSender;
using testsupport::FrameCompleteness;
using testsupport::VideoSession;
using testsupport::VideoSessionOptions;

struct VideoRun {
  FrameCompleteness frames;
  testsupport::FakeVideoStats server;
  std::optional<proxyrun::ProxyStatus> relay;
  std::optional<clientrun::ClientStatus> client;
  std::vector<proxyrun::SinkStatus> sink;
  std::vector<std::string> log;
  // The client's loss monitor lives as long as the process: its gap count before this clip.
  std::uint64_t gaps_before = 0;
  std::uint64_t unrecovered_before = 0;
};

struct SendShape {
  bool rtcp_on_rtp_port = false;
  int pkt_size = 0;
};

const std::vector<std::string>& SourceMD5s() {
  static const std::vector<std::string> md5s = [] {
    QString err;
    const QString clip = testsupport::TestClipPath(&err);
    return clip.isEmpty() ? std::vector<std::string>{} : testsupport::SourceFrameMD5s(clip, &err);
  }();
  return md5s;
}

bool Logged(const std::vector<std::string>& log, const std::string& prefix) {
  return std::any_of(log.begin(), log.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// One clip through one session. wait_idle: keep the session until the sink reports the stream
// idle.
void RunClip(const VideoSessionOptions& opts, const SendShape& shape, bool wait_idle,
             VideoRun* out, testsupport::CountingStation* station = nullptr) {
  clilog::CaptureSink log;
  QString err;
  const QString clip = testsupport::TestClipPath(&err);
  ASSERT_FALSE(clip.isEmpty()) << err.toStdString();
  ASSERT_FALSE(SourceMD5s().empty());

  VideoSessionOptions o = opts;
  o.ground_port = testsupport::FreeUDPPortPair();
  // The decoder binds the ground station's pair before the engines and the fake server take
  // ports of their own, which could land on a pair that was only free when it was picked.
  FFmpegRTPDecoder decoder;
  ASSERT_TRUE(decoder.Start(testsupport::ClipSdp(clip), o.ground_port, &err)) << err.toStdString();
  if (station) {
    const quint16 decoder_port = o.ground_port;
    o.ground_port = testsupport::FreeUDPPortPair();
    ASSERT_TRUE(station->Start(o.ground_port, decoder_port));
  }
  VideoSession session(o);
  ASSERT_TRUE(session.WaitReady()) << "the kind-5 tunnels did not come up";
  ASSERT_TRUE(session.WaitForClientStatus([](const clientrun::ClientStatus&) { return true; }));
  out->gaps_before = session.LastClientStatus()->RTP.NACK->GapsDetectedCount;
  out->unrecovered_before = session.LastClientStatus()->RTP.NACK->GapsUnrecoveredCount;

  FFmpegRTPSender sender;
  testsupport::RTPSendOptions send;
  send.clip = clip;
  send.port = session.SinkPort();
  send.rtcp_port = shape.rtcp_on_rtp_port ? session.SinkPort() : 0;
  send.pkt_size = shape.pkt_size;
  ASSERT_TRUE(sender.Start(send, &err)) << err.toStdString();
  ASSERT_TRUE(sender.WaitForFinished(60000)) << sender.Stderr().toStdString();
  EXPECT_EQ(sender.ExitCode(), 0) << sender.Stderr().toStdString();
  QTest::qWait(1000);  // the last retransmissions and the jitter buffer drain
  out->frames = testsupport::CompareFrames(SourceMD5s(), decoder.Stop());

  if (wait_idle) {
    testsupport::WaitUntil(
        [&] { return Logged(log.Messages(), "[RTP SINK] stream idle"); }, 8000);
  }
  // Snapshots come once a second: take ones made after the stream ended.
  QTest::qWait(1200);
  out->server = session.Server().VideoStats();
  out->relay = session.LastRelayStatus();
  out->client = session.LastClientStatus();
  out->sink = session.SinkStatuses();
  EXPECT_TRUE(session.Stop());
  EXPECT_TRUE(session.Server().ProofFailures().empty());
  out->log = log.Messages();
}

// What a run did, for failure messages.
std::string Describe(const VideoRun& r) {
  std::string out = "frames intact " + std::to_string(r.frames.intact_frames) + "/" +
                    std::to_string(r.frames.source_frames) + " decoded " +
                    std::to_string(r.frames.decoded_frames) + "; server: from relay " +
                    std::to_string(r.server.from_relay) + " to client " +
                    std::to_string(r.server.to_client) + " dropped " +
                    std::to_string(r.server.dropped) + " fec " +
                    std::to_string(r.server.fec_to_client) + " nacks " +
                    std::to_string(r.server.nacks_from_client) + " seqs " +
                    std::to_string(r.server.nack_seqs_from_client) + " unmapped " +
                    std::to_string(r.server.nack_seqs_unmapped) + " (fec " +
                    std::to_string(r.server.nack_seqs_fec) + ") nck " +
                    std::to_string(r.server.nck_seqs_to_relay) + " retransmits in " +
                    std::to_string(r.server.retransmits_from_relay) + " out " +
                    std::to_string(r.server.retransmits_to_client);
  if (r.client && r.client->RTP.FEC) {
    out += "; client fec " + std::to_string(r.client->RTP.FEC->FECPacketsReceived) + " ok " +
           std::to_string(r.client->RTP.FEC->FECRecoveriesOK) + " failed " +
           std::to_string(r.client->RTP.FEC->FECRecoveriesFailed) + " skipped " +
           std::to_string(r.client->RTP.FEC->FECRecoveriesSkipped);
  }
  if (r.client && r.client->RTP.NACK) {
    out += "; client nacks " + std::to_string(r.client->RTP.NACK->NackEmittedCount) + " seqs " +
           std::to_string(r.client->RTP.NACK->NackSeqsRequestedCount) + " gaps " +
           std::to_string(r.client->RTP.NACK->GapsDetectedCount);
  }
  return out;
}

VideoSessionOptions Options(double loss, bool repair, int jitter_ms = 0, int fec_percentage = 20) {
  VideoSessionOptions o;
  o.loss_percent = loss;
  o.fec = repair;
  o.nack = repair;
  o.fec_percentage = fec_percentage;
  o.jitter = std::chrono::milliseconds(jitter_ms);
  return o;
}

void ExpectSinkReported(const VideoRun& run) {
  EXPECT_TRUE(Logged(run.log, "[RTP SINK] listening on :"));
  EXPECT_TRUE(Logged(run.log, "[RTP SINK] receiving pushed RTP on :"));
  ASSERT_FALSE(run.sink.empty());
  EXPECT_TRUE(std::any_of(run.sink.begin(), run.sink.end(),
                          [](const proxyrun::SinkStatus& s) { return s.Receiving; }));
  EXPECT_GT(run.sink.back().Packets, 0u);
}

TEST(CameraToGroundStation, RepairTurnsLossIntoCompleteFrames) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  QUIBO_REQUIRE_TOOL("gst-launch-1.0");
  // GStreamer's encoder protects whole frames, and most frames of the clip are one packet: at
  // half the frames protected both FEC and retransmissions have losses to repair.
  constexpr double kLoss = 2.0;
  constexpr int kFECPercentage = 50;

  VideoRun off;
  RunClip(Options(kLoss, false, 0, kFECPercentage), {}, false, &off);
  if (HasFatalFailure()) return;
  VideoRun on;
  RunClip(Options(kLoss, true, 0, kFECPercentage), {}, false, &on);
  if (HasFatalFailure()) return;

  // Without repair the fixed losses break frames; with FEC and NACK nearly all arrive intact.
  EXPECT_GT(off.server.dropped, 0u);
  EXPECT_LT(off.frames.intact_frames, off.frames.source_frames);
  EXPECT_GT(on.frames.intact_frames, off.frames.intact_frames);
  EXPECT_GE(on.frames.ratio(), 0.97) << Describe(on) << "\nwithout repair: " << Describe(off);

  // Without repair nothing is requested or rebuilt.
  EXPECT_EQ(off.server.nck_to_relay, 0u);
  EXPECT_EQ(off.server.fec_to_client, 0u);
  ASSERT_TRUE(off.relay && off.client);
  ASSERT_TRUE(off.relay->RTP.NACK);
  EXPECT_EQ(off.relay->RTP.NACK->RetransmitCount, 0u);
  EXPECT_FALSE(off.client->RTP.NACK && off.client->RTP.NACK->NackEmittedCount > 0);

  // With repair: the server's requests reach the relay and are answered from its cache within
  // the paced budget; the client rebuilds from FEC and asks for the rest.
  EXPECT_GT(on.server.nck_to_relay, 0u);
  EXPECT_GT(on.server.retransmits_from_relay, 0u);
  EXPECT_GT(on.server.retransmits_to_client, 0u);
  ASSERT_TRUE(on.relay && on.client);
  ExpectSinkReported(on);
  const proxyrun::ProxyStatus& relay = *on.relay;
  EXPECT_GE(relay.RTP.TunnelCount, 1);
  EXPECT_GT(relay.RTP.ToServer, 0u);
  ASSERT_TRUE(relay.RTP.NACK);
  EXPECT_EQ(relay.RTP.NACK->NackReceivedCount, on.server.nck_to_relay);
  EXPECT_GT(relay.RTP.NACK->RetransmitCount, 0u);
  EXPECT_LE(relay.RTP.NACK->RetransmitCount, on.server.nck_seqs_to_relay);
  EXPECT_GT(relay.RTP.NACK->NackBudgetPPS, 0);
  EXPECT_GT(relay.RTP.NACK->NominalPPS, 0u);

  const clientrun::ClientStatus& client = *on.client;
  EXPECT_GE(client.RTP.TunnelCount, 1);
  EXPECT_GT(client.RTP.FromServer, 0u);
  ASSERT_TRUE(client.RTP.FEC);
  EXPECT_EQ(client.RTP.FEC->FECPT, 124);
  EXPECT_GT(client.RTP.FEC->FECPacketsReceived, 0u);
  EXPECT_GT(client.RTP.FEC->FECRecoveriesOK, 0u);
  ASSERT_TRUE(client.RTP.NACK);
  EXPECT_GT(client.RTP.NACK->NackEmittedCount, 0u);
  EXPECT_EQ(client.RTP.NACK->NackEmittedCount, on.server.nacks_from_client);
  EXPECT_GT(client.RTP.NACK->GapsDetectedCount, 0u);

  // GStreamer's encoder numbers its FEC packets in the media's sequence space. Those that arrive
  // fill their numbers in the client's loss monitor, so the gaps it sees are the server's drops
  // (plus at most the two FEC numbers before the shared numbering is recognised, taken back
  // then), not one per FEC packet. A dropped FEC packet is still a gap the client cannot tell
  // from a media loss, and may be requested; the server maps no such number to a relay packet.
  const std::uint64_t gaps = client.RTP.NACK->GapsDetectedCount - on.gaps_before;
  EXPECT_LE(gaps, on.server.dropped + 2) << Describe(on);
  EXPECT_LT(gaps, on.server.fec_to_client / 4) << Describe(on);
  EXPECT_GE(on.server.nack_seqs_unmapped, on.server.nack_seqs_fec);
  std::printf("[loss figures] server dropped %zu of %zu to the client (%zu FEC); client gaps %llu, "
              "unrecovered since the process began %llu; frames intact %zu/%zu\n",
              on.server.dropped, on.server.to_client + on.server.dropped, on.server.fec_to_client,
              static_cast<unsigned long long>(gaps),
              static_cast<unsigned long long>(client.RTP.NACK->GapsUnrecoveredCount),
              on.frames.intact_frames, on.frames.source_frames);
}

// FEC only, as the program runs by default: the client's "unrecovered" figure against what the
// ground station missed (the media packets the server dropped, less those FEC rebuilt). The
// encoder sends FEC packets in the media's numbering, about one in six packets; dropping every
// seventh packet loses FEC packets as well as media, and media the encoder left unprotected.
TEST(CameraToGroundStation, LossFiguresWithFECCountLostMediaOnly) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  QUIBO_REQUIRE_TOOL("gst-launch-1.0");
  VideoSessionOptions o = Options(0, true);
  o.nack = false;
  o.drop = [](std::size_t i) { return i % 7 == 6; };
  o.client_rtp_stats = std::chrono::milliseconds(200);
  testsupport::CountingStation station;
  VideoRun run;
  RunClip(o, {}, false, &run, &station);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(run.client && run.client->RTP.FEC && run.client->RTP.NACK);
  ASSERT_FALSE(run.sink.empty());
  ASSERT_GE(run.server.dropped_fec, 3u) << "the run lost too few FEC packets to tell: " << Describe(run);
  const std::uint64_t sent = run.sink.back().Packets;
  ASSERT_GT(sent, station.Media());
  const std::uint64_t stationLost = sent - station.Media();
  const std::uint64_t unrecovered =
      run.client->RTP.NACK->GapsUnrecoveredCount - run.unrecovered_before;
  // The figure the user is shown: the last "[RTP] client SSRC=...: total=... lost=..." line of
  // this run's stream (the process-wide monitor also logs the streams of earlier tests).
  QString ssrc;
  const QRegularExpression init("^\\[RTP\\] FEC decoder initialized: ssrc=([0-9a-f]{8}) ");
  for (const std::string& l : run.log) {
    if (const auto m = init.match(QString::fromStdString(l)); m.hasMatch()) ssrc = m.captured(1);
  }
  ASSERT_FALSE(ssrc.isEmpty()) << "no FEC decoder line";
  std::optional<std::uint64_t> shown;
  const QRegularExpression line("^\\[RTP\\] client SSRC=" + ssrc + ": total=\\d+ lost=(\\d+) ");
  for (const std::string& l : run.log) {
    if (const auto m = line.match(QString::fromStdString(l)); m.hasMatch()) {
      shown = m.captured(1).toULongLong();
    }
  }
  ASSERT_TRUE(shown.has_value()) << "no per-stream loss line";
  std::printf("[loss figures] media sent %llu, ground station got %zu (lost %llu); server dropped "
              "%zu (%zu FEC); FEC rebuilt %llu; client lost %llu, unrecovered %llu\n",
              static_cast<unsigned long long>(sent), station.Media(),
              static_cast<unsigned long long>(stationLost), run.server.dropped,
              run.server.dropped_fec,
              static_cast<unsigned long long>(run.client->RTP.FEC->FECRecoveriesOK),
              static_cast<unsigned long long>(*shown), static_cast<unsigned long long>(unrecovered));
  // Unsure numbers count as lost (a lost FEC packet right before a key frame looks like the key
  // frame's first packet); lost packets at the stream's very end are no gap the client can see.
  EXPECT_LE(*shown, stationLost + 1) << Describe(run);
  EXPECT_GE(*shown + 1, stationLost) << Describe(run);
  // "Unrecovered" counts gaps: a gap that held a media packet and an FEC packet the client had
  // not yet recognised counts once.
  EXPECT_LE(unrecovered, stationLost + 1) << Describe(run);
  EXPECT_GE(unrecovered + 2, stationLost) << Describe(run);
}

// RTCP sent to the RTP port shares the tunnel; large datagrams pass the jitter buffer whole.
struct ShapeCase {
  const char* name;
  SendShape shape;
  int jitter_ms;
};

class CameraShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(CameraShapes, EveryFrameArrivesIntact) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  const ShapeCase& c = GetParam();
  VideoRun run;
  const bool lastCase = c.jitter_ms > 0;
  RunClip(Options(0, false, c.jitter_ms), c.shape, lastCase, &run);
  if (HasFatalFailure()) return;
  EXPECT_EQ(run.frames.intact_frames, run.frames.source_frames)
      << run.frames.decoded_frames << " decoded";
  EXPECT_EQ(run.server.dropped, 0u);
  ExpectSinkReported(run);
  ASSERT_TRUE(run.client);
  EXPECT_GT(run.client->RTP.FromServer, 0u);
  ASSERT_TRUE(run.client->RTP.NACK);
  EXPECT_EQ(run.client->RTP.NACK->GapsDetectedCount, run.gaps_before)
      << "the client saw a gap on a lossless path";
  if (c.shape.rtcp_on_rtp_port) {
    EXPECT_GT(run.server.rtcp_from_relay, 0u) << "no RTCP came through the sink's tunnel";
  }
  if (lastCase) {
    EXPECT_TRUE(Logged(run.log, "[RTP] server->local jitter buffer enabled: delay=" +
                                    std::to_string(c.jitter_ms) + "ms capacity=512"));
    // The camera stopped: the sink says so once, 3 to 4 s after the last datagram.
    EXPECT_TRUE(Logged(run.log, "[RTP SINK] stream idle"));
    EXPECT_FALSE(run.sink.back().Receiving);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, CameraShapes,
    ::testing::Values(ShapeCase{"RTCPOnTheRTPPort", {true, 0}, 0},
                      ShapeCase{"LargePacketsThroughTheJitterBuffer", {false, 3000}, 100}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quibo
