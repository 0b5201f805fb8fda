// ffprobe plays the GStreamer test camera through a rewriting proxy built from this package:
// requests are pointed at the camera, the SETUP's client ports are swapped for a pair this test
// owns (and swapped back in the reply), and a UDP forwarder carries the camera's RTP from that
// pair to ffprobe's own ports.

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtsp/rtsp.h"
#include "support/rtsp_camera.h"
#include "support/tools.h"

namespace quibo::rtsp {
namespace {

using testsupport::RtspCamera;

ByteView View(const QByteArray& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size())};
}
QByteArray ToQt(const Bytes& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

// A relay port pair (even RTP port, RTCP on the next) whose datagrams go on to the ground
// station's pair.
struct Forwarder {
  QUdpSocket rtp, rtcp;
  std::uint16_t gcsRTP = 0;
  int rtpPackets = 0;

  bool Bind() {
    for (int attempt = 0; attempt < 16; ++attempt) {
      if (!rtp.bind(QHostAddress::LocalHost, 0)) continue;
      const quint16 p = rtp.localPort();
      if (p % 2 == 0 && p < 65535 && rtcp.bind(QHostAddress::LocalHost, p + 1)) return true;
      rtp.close();
    }
    return false;
  }
  std::uint16_t Port() const { return rtp.localPort(); }

  void Start() {
    QObject::connect(&rtp, &QUdpSocket::readyRead, [this] { Pump(rtp, gcsRTP, &rtpPackets); });
    QObject::connect(&rtcp, &QUdpSocket::readyRead,
                     [this] { Pump(rtcp, static_cast<std::uint16_t>(gcsRTP + 1), nullptr); });
  }
  void Pump(QUdpSocket& s, std::uint16_t to, int* count) {
    while (s.hasPendingDatagrams()) {
      QNetworkDatagram d = s.receiveDatagram();
      s.writeDatagram(d.data(), QHostAddress::LocalHost, to);
      if (count) ++*count;
    }
  }
};

struct Connection {
  std::unique_ptr<QTcpSocket> client;
  std::unique_ptr<QTcpSocket> camera;
  Parser parser = NewParser();
  QByteArray toCamera, toClient;  // what went out after the rewrites
};

TEST(LiveCamera, FfprobeThroughRewritingProxy) {
  QUIBO_REQUIRE_TOOL("ffprobe");
  if (RtspCamera::Python().isEmpty()) {
    if (testsupport::InCI()) FAIL() << "GStreamer RTSP server bindings missing in CI";
    GTEST_SKIP() << "python3-gi with GstRtspServer not installed (run scripts/deps)";
  }
  RtspCamera camera;
  ASSERT_TRUE(camera.Start()) << camera.Error().toStdString();
  const std::string upstream = camera.HostPort().toStdString();

  std::map<std::uint16_t, std::unique_ptr<Forwarder>> byGCS;  // ground-station RTP port -> pair
  std::vector<std::unique_ptr<Connection>> conns;
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));

  auto fromClient = [&](Connection& c) {
    QByteArray chunk = c.client->readAll();
    FeedResult f = c.parser.Feed(View(chunk));
    Bytes out(chunk.begin(), chunk.end());
    for (std::uint16_t gcs : f.Ports) {
      auto it = byGCS.find(gcs);
      if (it == byGCS.end()) {
        auto fw = std::make_unique<Forwarder>();
        ASSERT_TRUE(fw->Bind());
        fw->gcsRTP = gcs;
        fw->Start();
        it = byGCS.emplace(gcs, std::move(fw)).first;
      }
      if (auto r = RewriteClientPort(out, gcs, it->second->Port())) out = std::move(*r);
      break;
    }
    if (auto r = RewriteRequestURL(out, upstream)) out = std::move(*r);
    c.toCamera += ToQt(out);
    c.camera->write(ToQt(out));
  };
  auto fromCamera = [&](Connection& c) {
    Bytes out;
    QByteArray chunk = c.camera->readAll();
    out.assign(chunk.begin(), chunk.end());
    for (auto& [gcs, fw] : byGCS) {
      if (auto r = RewriteClientPort(out, fw->Port(), gcs)) out = std::move(*r);
    }
    c.toClient += ToQt(out);
    c.client->write(ToQt(out));
  };

  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = server.nextPendingConnection()) {
      auto c = std::make_unique<Connection>();
      s->setParent(nullptr);  // owned here, not by the server
      c->client.reset(s);
      c->camera = std::make_unique<QTcpSocket>();
      c->camera->connectToHost(QHostAddress::LocalHost, camera.Port());
      ASSERT_TRUE(c->camera->waitForConnected(10000));
      Connection* cp = c.get();
      QObject::connect(cp->client.get(), &QTcpSocket::readyRead, [&, cp] { fromClient(*cp); });
      QObject::connect(cp->camera.get(), &QTcpSocket::readyRead, [&, cp] { fromCamera(*cp); });
      QObject::connect(cp->client.get(), &QTcpSocket::disconnected,
                       [cp] { cp->camera->disconnectFromHost(); });
      QObject::connect(cp->camera.get(), &QTcpSocket::disconnected,
                       [cp] { cp->client->disconnectFromHost(); });
      conns.push_back(std::move(c));
      fromClient(*cp);  // bytes that arrived before the handlers were connected
    }
  });

  const QString url = QString("rtsp://127.0.0.1:%1/test").arg(server.serverPort());
  // RunTool runs this thread's event loop while it waits: the proxy above serves ffprobe.
  const testsupport::ToolResult probe = testsupport::RunTool(
      "ffprobe", {"-v", "error", "-rtsp_transport", "udp", "-show_streams", "-of", "compact", url}, {}, 60000);
  const QByteArray& out = probe.out;
  EXPECT_EQ(probe.exit_code, 0) << "ffprobe failed or did not finish: " << probe.err.toStdString();
  EXPECT_TRUE(out.contains("codec_type=video")) << out.toStdString();
  EXPECT_TRUE(out.contains("codec_name=h264")) << out.toStdString();

  ASSERT_EQ(byGCS.size(), 1u);
  const auto& [gcs, fw] = *byGCS.begin();
  EXPECT_GT(fw->rtpPackets, 0);

  ASSERT_FALSE(conns.empty());
  const QByteArray relayPair =
      QString("client_port=%1-%2").arg(fw->Port()).arg(fw->Port() + 1).toUtf8();
  const QByteArray gcsPair = QString("client_port=%1-%2").arg(gcs).arg(gcs + 1).toUtf8();
  const QByteArray proxyAuthority = QString("127.0.0.1:%1").arg(server.serverPort()).toUtf8();
  const Connection& c = *conns.front();
  EXPECT_TRUE(c.toCamera.contains(relayPair)) << c.toCamera.toStdString();
  EXPECT_FALSE(c.toCamera.contains(gcsPair));
  EXPECT_FALSE(c.toCamera.contains("rtsp://" + proxyAuthority));
  EXPECT_TRUE(c.toCamera.contains("rtsp://" + camera.HostPort().toUtf8() + "/test"));
  EXPECT_TRUE(c.toClient.contains(gcsPair)) << c.toClient.toStdString();
  EXPECT_FALSE(c.toClient.contains(relayPair));
}

}  // namespace
}  // namespace quibo::rtsp
