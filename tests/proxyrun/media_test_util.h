#pragma once

// What the recorder's and the detection grabber's tests share: a generation with an RTP sink
// connected to the fake server, a stand-in ffmpeg written as a shell script, and readers for the
// recording and detection status messages.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "clilog/clilog.h"
#include "proxyrun/ffmpeg_tool.h"
#include "proxyrun/proxyrun.h"
#include "rtp_test_util.h"
#include "support/engine_test_util.h"
#include "support/fake_relay_server.h"
#include "support/ffmpeg_peer.h"
#include "support/media_probe.h"
#include "support/rtp_packet.h"
#include "support/tools.h"

namespace quibo::proxyrun::testing {

inline constexpr std::uint32_t kMediaSession = 0x0A0B0C0D;
inline constexpr std::uint8_t kRecordingStatus = 35;
inline constexpr std::uint8_t kDetectionFrame = 52;
inline constexpr std::uint8_t kDetectionStatus = 55;

using RecStatusMsg = testsupport::RecordingStatusMsg;
using DetStatusMsg = testsupport::DetectionStatusMsg;
inline RecStatusMsg ParseRecStatus(const Bytes& p) { return testsupport::ParseRecordingStatusMsg(p); }
inline DetStatusMsg ParseDetStatus(const Bytes& p) { return testsupport::ParseDetectionStatusMsg(p); }

inline quint16 FreeUDP() {
  QUdpSocket s;
  if (!s.bind(QHostAddress(QHostAddress::LocalHost), 0)) return 0;
  return s.localPort();
}

// A generation with an RTP sink on a free port whose kind-5 tunnel the server has opened, a
// recording folder of its own and ffmpeg's loopback ports moved to free ones.
class MediaTest : public ::testing::Test {
 protected:
  explicit MediaTest(bool openSink = true, std::string ingest = {}) {
    sinkPort_ = FreeUDP();
    media_.recordingPort = testsupport::FreeUDPPortPair();
    media_.detectionPort = testsupport::FreeUDPPortPair();
    base_ = dir_.filePath("Recordings");
    QDir().mkpath(base_);
    ingest_ = std::move(ingest);
    openSink_ = openSink;
  }
  ~MediaTest() override {
    if (proxy_) proxy_->Close();
    session_->Cancel();
  }

  // Builds the generation; call after adjusting media_ / base_.
  void build(bool noRecording = false) {
    ProxyRTPOptions rtp;
    rtp.RTPSinkPort = sinkPort_;
    rtp.RTPCodec = "h264";
    proxy_ = std::make_unique<Proxy>(session_, server_.Address(), server_.Port(), "relay",
                                     kMediaSession, "k3y", "", "10.0.0.9:14550", "127.0.0.1:8554",
                                     base_.toStdString(), noRecording,
                                     engineClock_ ? *engineClock_ : *clock_, Periods{}, "", rtp);
    proxy_->SetMediaOptions(media_, ingest_);
    ASSERT_TRUE(proxy_->Connect());
    if (!openSink_) return;
    control(16, {});  // registered
    proxy_->startSink();  // as Run does: the sink requests its tunnel
    ASSERT_TRUE(server_.WaitFor([](auto& all) { return !testsupport::OfType(all, 32).empty(); }));
    control(17, testsupport::OpenTunnelPayload(5, 5, 41000, sinkPort_, ""));
    ASSERT_TRUE(server_.WaitFor([](auto& all) { return !testsupport::OfType(all, 2).empty(); }));
  }

  void control(std::uint8_t type, const Bytes& payload) {
    proxy_->handleDatagram(testsupport::BuildFakeEnvelope(type, 0x99999999, 0, payload));
  }
  std::vector<Bytes> payloads(std::uint8_t type) const {
    std::vector<Bytes> out;
    for (const auto& d : testsupport::OfType(server_.Datagrams(), type)) out.push_back(d.header.payload);
    return out;
  }
  std::vector<RecStatusMsg> recStatuses() const {
    std::vector<RecStatusMsg> out;
    for (const auto& p : payloads(kRecordingStatus)) out.push_back(ParseRecStatus(p));
    return out;
  }
  bool waitRecStatuses(std::size_t n, int ms = 10000) {
    return server_.WaitFor(
        [n](auto& all) { return testsupport::OfType(all, kRecordingStatus).size() >= n; }, ms);
  }
  void flush() {
    ASSERT_TRUE(testsupport::FlushWithPing(server_, [&](const Bytes& d) { proxy_->handleDatagram(d); }));
  }
  bool logged(const std::string& m) const { return testsupport::Logged(log_, m); }
  // Index of the first line equal to m; -1 when none.
  int lineIndex(const std::string& m) const {
    const auto all = log_.Messages();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == m) return static_cast<int>(i);
    }
    return -1;
  }
  bool waitLogged(const std::string& m, int ms = 10000) {
    return testsupport::WaitUntil([&] { return logged(m); }, ms);
  }

  // A stand-in for ffmpeg: a shell script with this body; lookups of "ffmpeg" find it.
  QString fakeFFmpeg(const std::string& body) {
    const QString path = dir_.filePath("fake-ffmpeg");
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(("#!/bin/sh\n" + body + "\n").c_str());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    media_.lookup = [path](const QString&) -> Result<QString> { return path; };
    return path;
  }
  QString scratch(const QString& name) const { return dir_.filePath(name); }

  void fromCamera(const Bytes& d) {
    if (camera_.state() != QAbstractSocket::BoundState) {
      camera_.bind(QHostAddress(QHostAddress::LocalHost), 0);
    }
    camera_.writeDatagram(reinterpret_cast<const char*>(d.data()), static_cast<qint64>(d.size()),
                          QHostAddress(QHostAddress::LocalHost), sinkPort_);
  }

  QTemporaryDir dir_;
  QString base_;
  testsupport::FakeRelayServer server_;
  std::unique_ptr<FakeClock> clock_ = std::make_unique<FakeClock>();
  const Clock* engineClock_ = nullptr;  // null: clock_
  ScopePtr session_ = Scope::NewRoot();
  clilog::CaptureSink log_;
  MediaOptions media_;
  std::string ingest_;
  bool openSink_ = true;
  quint16 sinkPort_ = 0;
  QUdpSocket camera_;
  std::unique_ptr<Proxy> proxy_;
};

}  // namespace quibo::proxyrun::testing
