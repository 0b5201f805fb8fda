// Record and grab through the relay: the relay engine's Start against the fake relay server,
// ffmpeg pushing an H.264 clip into the RTP sink, the server switching recording on and off and
// arming detection. ffmpeg receives the copies on the fixed loopback ports 15000-15003, so this
// runs with the serial scenarios.

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/bytes.h"
#include "clilog/clilog.h"
#include "proxyrun/proxyrun.h"
#include "support/decimal_comma.h"
#include "support/engine_test_util.h"
#include "support/fake_cloud_api.h"
#include "support/fake_relay_server.h"
#include "support/ffmpeg_peer.h"
#include "support/media_probe.h"
#include "support/tools.h"

namespace quibo::record_grab_test {
namespace {

using testsupport::BuildFakeEnvelope;
using testsupport::FakeDatagram;
using testsupport::OfType;

constexpr std::uint32_t kSession = 0x5CE0A210;
const std::string kKey = "scenario-key";

quint16 freePort() {
  QUdpSocket s;
  if (!s.bind(QHostAddress(QHostAddress::LocalHost), 0)) return 0;
  return s.localPort();
}

Bytes armPayload(std::uint32_t cadence, std::uint16_t edge, std::uint8_t q) {
  return Bytes{static_cast<std::uint8_t>(cadence >> 24), static_cast<std::uint8_t>(cadence >> 16),
               static_cast<std::uint8_t>(cadence >> 8),  static_cast<std::uint8_t>(cadence),
               static_cast<std::uint8_t>(edge >> 8),     static_cast<std::uint8_t>(edge), q};
}

class RecordGrabScenario
    : public testsupport::EngineSessionTest<proxyrun::Config, &proxyrun::Start> {
 protected:
  RecordGrabScenario() : EngineSessionTest(kSession, kKey) {}

  void SetUp() override {
    QUIBO_REQUIRE_TOOL("ffmpeg");
    QUIBO_REQUIRE_TOOL("ffprobe");
    QUIBO_REQUIRE_TOOL("python3");
    QString err;
    clip_ = testsupport::KeyframeClip(60, &err);
    ASSERT_FALSE(clip_.isEmpty()) << err.toStdString();

    server_.SetSessionKey(kSession, kKey);
    server_.AutoAck();
    server_.AnswerKeepalives();
    server_.SetReplyRule(testsupport::OpenEveryRTPTunnel(kSession));
    sink_ = freePort();
    cfg_.RTPSinkPort = sink_;
    cfg_.RTPCodec = "h264";
    cfg_.RecordingDir = dir_.path().toStdString();
    cfg_.OnStatus = [this](proxyrun::ProxyStatus st) {
      std::lock_guard lock(mu_);
      statuses_.push_back(st.Recording);
    };
  }
  void TearDown() override { stop(); }

  void startAndStream() {
    start();
    ASSERT_TRUE(server_.WaitFor([](auto& all) { return !OfType(all, 2).empty(); }, 15000))
        << "the sink's tunnel was not opened";
    testsupport::RTPSendOptions o;
    o.clip = clip_;
    o.port = sink_;
    QString err;
    ASSERT_TRUE(camera_.Start(o, &err)) << err.toStdString();
    // RTP reaches the server through the sink's tunnel.
    ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 48).size() > 50; }, 20000));
  }
  std::vector<Bytes> payloads(std::uint8_t type) const {
    std::vector<Bytes> out;
    for (const auto& d : OfType(server_.Datagrams(), type)) out.push_back(d.header.payload);
    return out;
  }
  std::vector<testsupport::RecordingStatusMsg> recStatuses() const {
    std::vector<testsupport::RecordingStatusMsg> out;
    for (const Bytes& p : payloads(35)) out.push_back(testsupport::ParseRecordingStatusMsg(p));
    return out;
  }
  int lineIndex(const std::string& m) const {
    const auto all = log_.Messages();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == m) return static_cast<int>(i);
    }
    return -1;
  }
  bool sawActive(bool active) {
    std::lock_guard lock(mu_);
    for (const auto& r : statuses_) {
      if (r.Active == active && r.Available) return true;
    }
    return false;
  }
  std::string why() const {
    return "datagrams=" + std::to_string(server_.Count()) + " camera: " + camera_.Stderr().right(300).toStdString();
  }

  std::string lastLines(std::size_t n) const {
    const auto all = log_.Messages();
    std::string out;
    for (std::size_t i = all.size() > n ? all.size() - n : 0; i < all.size(); ++i) out += "\n  " + all[i];
    return out;
  }

  QTemporaryDir dir_;
  QString clip_;
  quint16 sink_ = 0;
  testsupport::FFmpegRTPSender camera_;
  std::mutex mu_;
  std::vector<proxyrun::RecordingStatus> statuses_;
};

TEST_F(RecordGrabScenario, RecordThenGrabAsControlMessages) {
  startAndStream();

  // Recording: start, a few seconds of video, stop while the RTP still flows.
  ASSERT_TRUE(server_.SendControl(1, 34, {1}));
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return !OfType(all, 35).empty(); }, 15000)) << why();
  const auto started = recStatuses().at(0);
  ASSERT_EQ(started.status, 1) << started.reason;
  const QString file = QString::fromStdString(started.name);
  EXPECT_EQ(QFileInfo(file).path(), QDir(dir_.path()).filePath(QDateTime::currentDateTime().toString("yyyy.MM.dd")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return QFileInfo(file).size() > 60000; }, 30000)) << why();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sawActive(true); }, 5000));
  ASSERT_TRUE(server_.SendControl(1, 34, {0}));
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 35).size() >= 2; }, 15000)) << why();
  EXPECT_EQ(recStatuses().at(1).status, 0);
  EXPECT_EQ(testsupport::CheckWholeRecording(file, clip_, 25), "");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sawActive(false); }, 5000));
  const int rStarted = lineIndex("[REC] Recording started: " + file.toStdString());
  const int rStopping = lineIndex("[REC] Stopping recording...");
  const int rStopped = lineIndex("[REC] Recording stopped");
  EXPECT_GE(rStarted, 0);
  EXPECT_LT(rStarted, rStopping);
  EXPECT_LT(rStopping, rStopped);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return lineIndex("[REC] Sending SIGKILL to FFmpeg...") >= 0; }, 10000));
  EXPECT_LT(rStopped, lineIndex("[REC] Sending SIGTERM to FFmpeg..."));

  // Detection without an upload address: edge-160 frames as control messages.
  ASSERT_TRUE(server_.SendControl(1, 53, armPayload(500, 160, 70)));
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 52).size() >= 4; }, 30000)) << why();
  for (const Bytes& body : payloads(52)) {
    const QJsonObject meta = QJsonDocument::fromJson(QByteArray::fromStdString(testsupport::DetectionFrameHeader(body))).object();
    EXPECT_EQ(meta.keys(), (QStringList{"feed_id", "flight_id", "ts"}));
    const int w = testsupport::JPEGWidth(testsupport::DetectionFrameJPEG(body));
    EXPECT_GT(w, 0);
    EXPECT_LE(w, 160);
  }
  const auto health = payloads(55);
  ASSERT_FALSE(health.empty());
  EXPECT_EQ(testsupport::ParseDetectionStatusMsg(health.at(0)).reason, 0);
  ASSERT_TRUE(server_.SendControl(1, 54, {}));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return hasLine(clilog::Format("[session=%08x] Detection grab DISARMED", kSession)); }, 5000));
  // ffmpeg has gone: its port is free again.
  EXPECT_TRUE(testsupport::WaitUntil([] { return !testsupport::UDPPortBound(15002); }, 10000));
}

TEST_F(RecordGrabScenario, GrabUploadsSignedFramesToTheIngest) {
  testsupport::FakeCloudAPI api;
  std::atomic<int> mode{200};
  api.SetHandler([&](const testsupport::FakeHTTPRequest&) -> std::optional<testsupport::FakeHTTPReply> {
    if (mode == 0) return testsupport::FakeHTTPReply::Hang();
    return testsupport::FakeHTTPReply::Text(mode, "");
  });
  cfg_.DetectIngestURL = api.BaseURL() + "/ingest";
  startAndStream();
  ASSERT_TRUE(server_.SendControl(1, 53, armPayload(1000, 320, 80)));
  ASSERT_TRUE(api.WaitForRequests(3, 30000)) << why();
  // Frames come at the cadence: about one a second.
  const auto first = api.Requests();
  for (const auto& req : first) {
    const std::string ts = req.Header("X-Quibo-Timestamp").value_or("");
    const auto py = testsupport::RunTool(
        "python3",
        {"-c", "import hmac,hashlib,sys; d=sys.stdin.buffer.read(); "
               "print(hmac.new(sys.argv[2].encode(), sys.argv[1].encode()+b'\\n'+d, hashlib.sha256).hexdigest())",
         QString::fromStdString(ts), QString::fromStdString(kKey)},
        req.body);
    ASSERT_EQ(py.exit_code, 0) << py.err.toStdString();
    EXPECT_EQ(req.Header("X-Quibo-Signature").value_or(""), py.out.trimmed().toStdString());
    const Bytes body(req.body.begin(), req.body.end());
    const QJsonObject meta = QJsonDocument::fromJson(QByteArray::fromStdString(testsupport::DetectionFrameHeader(body))).object();
    EXPECT_EQ(meta.keys(), (QStringList{"feed_id", "flight_id", "ts"}));
    const int w = testsupport::JPEGWidth(testsupport::DetectionFrameJPEG(body));
    EXPECT_GT(w, 0);
    EXPECT_LE(w, 320);
  }
  const std::size_t before = api.RequestCount();
  mode = 404;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return hasLine(clilog::Format("[session=%08x] Detection frame send error (dropped; feed unaffected): ingest status 404", kSession));
  }, 15000));
  mode = 0;  // hangs: each upload is given up after 3 s and counted as dropped
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return hasLine(clilog::Format("[session=%08x] Detection frame send error (dropped; feed unaffected): ingest: no answer within 3s", kSession));
  }, 20000));
  EXPECT_GT(api.RequestCount(), before);
  ASSERT_TRUE(server_.SendControl(1, 54, {}));
  EXPECT_TRUE(testsupport::WaitUntil([] { return !testsupport::UDPPortBound(15002); }, 10000));
}

// The same grab on a machine whose locale writes decimal commas: ffmpeg still gets its filter
// with a point and frames reach the ingest.
TEST_F(RecordGrabScenario, GrabUploadsFramesUnderADecimalCommaLocale) {
  QUIBO_DECIMAL_COMMA_LOCALE(locale);
  testsupport::FakeCloudAPI api;
  api.SetHandler([](const testsupport::FakeHTTPRequest&) -> std::optional<testsupport::FakeHTTPReply> {
    return testsupport::FakeHTTPReply::Text(200, "");
  });
  cfg_.DetectIngestURL = api.BaseURL() + "/ingest";
  startAndStream();
  ASSERT_TRUE(server_.SendControl(1, 53, armPayload(500, 320, 80)));
  ASSERT_TRUE(api.WaitForRequests(3, 30000)) << why() << " last lines: " << lastLines(8);
  for (const auto& req : api.Requests()) {
    const Bytes body(req.body.begin(), req.body.end());
    const int w = testsupport::JPEGWidth(testsupport::DetectionFrameJPEG(body));
    EXPECT_GT(w, 0);
    EXPECT_LE(w, 320);
  }
  ASSERT_TRUE(server_.SendControl(1, 54, {}));
  EXPECT_TRUE(testsupport::WaitUntil([] { return !testsupport::UDPPortBound(15002); }, 10000));
}

}  // namespace
}  // namespace quibo::record_grab_test
