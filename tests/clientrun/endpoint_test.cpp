#include <QNetworkDatagram>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "support/tools.h"

namespace quibo::clientrun::testing::endpoint_test {
namespace {

using testsupport::WaitUntil;

// A ground-control program: a plain UDP socket on loopback.
struct GroundStation {
  GroundStation() { EXPECT_TRUE(sock.bind(QHostAddress(QHostAddress::LocalHost), 0)); }
  quint16 port() const { return sock.localPort(); }
  // The next datagram, or nothing after the time-out.
  std::optional<QNetworkDatagram> next(int ms = 5000) {
    if (!WaitUntil([&] { return sock.hasPendingDatagrams(); }, ms)) return std::nullopt;
    return sock.receiveDatagram();
  }
  void send(const Bytes& b, quint16 to) {
    sock.writeDatagram(reinterpret_cast<const char*>(b.data()), static_cast<qint64>(b.size()),
                       QHostAddress(QHostAddress::LocalHost), to);
  }
  QUdpSocket sock;
};

Bytes fromQ(const QByteArray& a) { return Bytes(a.begin(), a.end()); }

class EndpointTest : public ClientTest {
 protected:
  // Opens MAVLink tunnel 3 on a generation whose default ground station is gcs (or none).
  void openEndpoint(std::optional<quint16> gcs) {
    cfg_.GCSMavlink = gcs ? "127.0.0.1:" + std::to_string(*gcs) : "";
    std::optional<UDPAddr> addr;
    if (gcs) addr = UDPAddr{QHostAddress(QHostAddress::LocalHost), *gcs};
    rebuild(addr);
    client_->Run();
    control(17, openTunnel(3, 2, 40000, 5760, "@mavlink"));
    ASSERT_TRUE(server_.WaitFor([](auto& all) { return !OfType(all, 2).empty(); }));
  }
  // Tunnel data of tunnel 3 that reached the server, payloads only.
  static std::vector<Bytes> upstreamOf(const std::vector<FakeDatagram>& all) {
    std::vector<Bytes> out;
    for (const auto& d : OfType(all, 48)) {
      if (d.header.tunnel_id == 3) out.push_back(d.header.payload);
    }
    return out;
  }
  std::vector<Bytes> upstream() const { return upstreamOf(server_.Datagrams()); }
};

TEST_F(EndpointTest, RelaysBothWaysUnchangedAndLearnsTheReturnAddress) {
  GroundStation gcs;
  openEndpoint(gcs.port());
  const std::string gcsText = "127.0.0.1:" + std::to_string(gcs.port());
  EXPECT_TRUE(logged("MAVLink tunnel ready (v2 mux): listening on 127.0.0.1:" +
                     std::to_string(mavPort_)));
  EXPECT_TRUE(logged("MAVLink: using default GCS address " + gcsText + " for unsolicited telemetry"));

  // The tunnel's registration went out once at once, with the tunnel proof.
  const auto regs = sentOfType(49);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(qbytes(regs[0].bytes), QByteArray("QB\x02\x31\x0A\x0B\x0C\x0D\x03\x02", 10) +
                                       mac(QByteArray("QB\x02\x02\x0A\x0B\x0C\x0D\x03", 9)));
  EXPECT_FALSE(client_->tunnels().at(3)->regObserved->load());

  // Telemetry reaches the configured ground station before it has sent anything.
  const Bytes telemetry{0xFD, 9, 0, 0, 0, 1, 1, 30, 0, 0, 0xFF, 0x00, 0x80, 0x7F};
  serverTunnelData(3, telemetry);
  auto got = gcs.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(fromQ(got->data()), telemetry);
  EXPECT_EQ(got->senderPort(), mavPort_);
  EXPECT_TRUE(client_->tunnels().at(3)->regObserved->load());
  EXPECT_EQ(client_->mavFromServer(), 1u);

  // Its command goes to the server as tunnel data of the same tunnel.
  const Bytes command{0xFD, 33, 0, 0, 7, 255, 190, 76, 0, 0, 1, 2, 3};
  gcs.send(command, mavPort_);
  ASSERT_TRUE(server_.WaitFor([&](auto& all) { return upstreamOf(all).size() == 1; }));
  EXPECT_EQ(upstream()[0], command);
  EXPECT_EQ(client_->mavToServer(), 1u);
  EXPECT_FALSE(logged("MAVLink: GCS address updated from " + gcsText + " to " + gcsText));

  // A second program sends: replies follow it, with one line per change.
  GroundStation other;
  other.send(Bytes{1, 2, 3}, mavPort_);
  ASSERT_TRUE(server_.WaitFor([&](auto& all) { return upstreamOf(all).size() == 2; }));
  const std::string otherText = "127.0.0.1:" + std::to_string(other.port());
  EXPECT_TRUE(logged("MAVLink: GCS address updated from " + gcsText + " to " + otherText));
  serverTunnelData(3, Bytes{4, 5, 6});
  auto toOther = other.next();
  ASSERT_TRUE(toOther);
  EXPECT_EQ(fromQ(toOther->data()), (Bytes{4, 5, 6}));
  gcs.send(Bytes{7}, mavPort_);
  ASSERT_TRUE(server_.WaitFor([&](auto& all) { return upstreamOf(all).size() == 3; }));
  EXPECT_TRUE(logged("MAVLink: GCS address updated from " + otherText + " to " + gcsText));
  EXPECT_EQ(client_->mavToServer(), 3u);
  EXPECT_EQ(client_->mavFromServer(), 2u);
  EXPECT_GT(client_->lastTunnelActivity().value(), Clock::Steady{});
}

// Tunnel data that the control reader queues in the same batch as the OPEN_TUNNEL, before the
// endpoint is bound, reaches the ground station in order and is counted.
TEST_F(EndpointTest, TelemetryQueuedBeforeTheEndpointIsUpReachesTheGroundStation) {
  GroundStation gcs;
  cfg_.GCSMavlink = "127.0.0.1:" + std::to_string(gcs.port());
  rebuild(UDPAddr{QHostAddress(QHostAddress::LocalHost), gcs.port()});
  client_->Run();
  const std::vector<Bytes> early{{0xFD, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0xAA},
                                 {0xFD, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0xBB},
                                 {0xFD, 1, 0, 0, 2, 1, 1, 0, 0, 0, 0xCC}};
  control(17, openTunnel(3, 2, 40000, 5760, "@mavlink"));
  for (const Bytes& d : early) client_->handleDatagram(BuildFakeEnvelope(48, kSession, 3, d));
  for (const Bytes& want : early) {
    auto got = gcs.next();
    ASSERT_TRUE(got) << "after " << client_->mavFromServer() << " datagrams";
    EXPECT_EQ(fromQ(got->data()), want);
  }
  EXPECT_EQ(client_->mavFromServer(), early.size());
  for (const auto& m : log_.Messages()) {
    EXPECT_EQ(m.find("MAVLink write to GCS error"), std::string::npos) << m;
  }
}

TEST_F(EndpointTest, WithoutADefaultDropsUntilTheGroundStationSpeaks) {
  openEndpoint(std::nullopt);
  EXPECT_FALSE(logged("MAVLink: using default GCS address"));
  serverTunnelData(3, Bytes{1});
  ASSERT_TRUE(WaitUntil([&] { return client_->tunnels().at(3)->regObserved->load(); }));
  EXPECT_EQ(client_->mavFromServer(), 0u);

  GroundStation gcs;
  gcs.send(Bytes{2}, mavPort_);
  ASSERT_TRUE(server_.WaitFor([&](auto& all) { return upstreamOf(all).size() == 1; }));
  serverTunnelData(3, Bytes{3});
  auto got = gcs.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(fromQ(got->data()), Bytes{3});  // the dropped one never arrives
  for (const auto& m : log_.Messages()) EXPECT_EQ(m.find("GCS address updated"), std::string::npos);
}

TEST_F(EndpointTest, TheEndpointPortIsExclusiveAndDiesWithItsTunnel) {
  openEndpoint(std::nullopt);
  QUdpSocket intruder;
  EXPECT_FALSE(intruder.bind(QHostAddress(QHostAddress::LocalHost), mavPort_,
                             QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint));
  control(18, u16(3));
  EXPECT_TRUE(portFree(mavPort_));
}

TEST_F(EndpointTest, ABusyPortFailsTheTunnel) {
  QUdpSocket holder;
  ASSERT_TRUE(holder.bind(QHostAddress(QHostAddress::LocalHost), mavPort_));
  client_->Run();
  control(17, openTunnel(3, 2, 40000, 5760, "@mavlink"));
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return !OfType(all, 3).empty(); }));
  const Bytes p = sentOfType(3).at(0).header.payload;
  EXPECT_EQ(std::string(p.begin() + 2, p.begin() + 2 + 13), "listen local:");
  bool line = false;
  for (const auto& m : log_.Messages()) line |= m.rfind("Tunnel 3 failed: listen local: ", 0) == 0;
  EXPECT_TRUE(line);
  EXPECT_EQ(client_->tunnels().count(3), 1u);
}

// A listen address with a host name is looked up through the session's resolver, answered later
// from the loop as a real lookup is: the endpoint binds the address it names, or the tunnel fails
// with the resolver's reason.
TEST_F(EndpointTest, AListenHostNameIsLookedUpBeforeTheEndpointBinds) {
  struct Case {
    const char* host;
    bool resolves;
    std::string error;  // the log line's cause when the tunnel fails
  };
  const Case cases[] = {
      {"localhost", true, ""},
      {"gcs-box.example", true, ""},
      {"nowhere.invalid", false, "listen local: lookup nowhere.invalid: no such host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    server_.Clear();
    log_.Clear();
    auto asked = std::make_shared<std::vector<std::string>>();
    const bool resolves = c.resolves;
    cfg_.resolve = [asked, resolves](const std::string& host, ResolveDone done) {
      asked->push_back(host);
      QTimer::singleShot(0, [done, resolves] {
        if (resolves) {
          done(QHostAddress(QHostAddress::LocalHost));
        } else {
          done(Error::New("no such host", &ErrResolve));
        }
      });
    };
    cfg_.MavlinkListen = std::string(c.host) + ":" + std::to_string(mavPort_);
    rebuild();
    client_->Run();
    control(17, openTunnel(3, 2, 40000, 5760, "@mavlink"));
    ASSERT_TRUE(server_.WaitFor([](auto& all) { return !OfType(all, 2).empty() || !OfType(all, 3).empty(); }));
    EXPECT_EQ(*asked, std::vector<std::string>{c.host});
    if (!c.resolves) {
      EXPECT_TRUE(sentOfType(2).empty());
      ASSERT_EQ(sentOfType(3).size(), 1u);
      EXPECT_TRUE(logged("Tunnel 3 failed: " + c.error));
      EXPECT_TRUE(portFree(mavPort_));
      continue;
    }
    ASSERT_EQ(sentOfType(2).size(), 1u) << "TUNNEL_READY";
    EXPECT_TRUE(logged("MAVLink tunnel ready (v2 mux): listening on 127.0.0.1:" + std::to_string(mavPort_)));
    GroundStation gcs;
    gcs.send(text("HEARTBEAT"), mavPort_);
    ASSERT_TRUE(WaitUntil([&] { return !upstream().empty(); }, 5000));
    EXPECT_EQ(upstream().front(), text("HEARTBEAT"));
    client_->Close();
  }
}

// The program's own pads send to the endpoint from a socket the engine is told about: what they
// send reaches the server, but replies keep going to the ground station, whether it was
// configured or learned, and the pad never becomes the address while there is none. A second
// real ground station still takes over, with its line.
TEST_F(EndpointTest, TheProgramsOwnSenderIsRelayedButNeverAnswered) {
  for (const bool withDefault : {true, false}) {
    SCOPED_TRACE(withDefault ? "configured ground station" : "no configured ground station");
    server_.Clear();
    log_.Clear();
    GroundStation gcs, pad;
    const quint16 padPort = pad.port();
    auto asked = std::make_shared<std::vector<std::string>>();
    cfg_.ownSender = [padPort, asked](const QHostAddress& host, quint16 port) {
      asked->push_back(host.toString().toStdString() + ":" + std::to_string(port));
      return host == QHostAddress(QHostAddress::LocalHost) && port == padPort;
    };
    openEndpoint(withDefault ? std::optional<quint16>(gcs.port()) : std::nullopt);
    const std::string padText = "127.0.0.1:" + std::to_string(padPort);
    std::size_t up = 0;
    const auto sendUp = [&](GroundStation& from, const Bytes& b) {
      from.send(b, mavPort_);
      ++up;
      ASSERT_TRUE(server_.WaitFor([&](auto& all) { return upstreamOf(all).size() == up; }))
          << upstream().size() << " of " << up << " upstream";
      EXPECT_EQ(upstream().back(), b);
    };

    // The pad speaks first: relayed, not answered, even with nobody else to answer.
    sendUp(pad, Bytes{0xFD, 0x11});
    serverTunnelData(3, Bytes{0xA0});
    if (withDefault) {
      auto got = gcs.next();
      ASSERT_TRUE(got) << "telemetry left the configured ground station";
      EXPECT_EQ(fromQ(got->data()), Bytes{0xA0});
    } else {
      ASSERT_TRUE(WaitUntil([&] { return client_->tunnels().at(3)->regObserved->load(); }));
      EXPECT_EQ(client_->mavFromServer(), 0u) << "dropped: no ground station yet";
      sendUp(gcs, text("HEARTBEAT"));  // the real one is learned
    }

    // A held pad streams while telemetry flows: every datagram reaches the ground station.
    for (std::uint8_t i = 0; i < 5; ++i) {
      sendUp(pad, Bytes{0xFD, 0x20, i});
      serverTunnelData(3, Bytes{0xB0, i});
      auto got = gcs.next();
      ASSERT_TRUE(got) << "telemetry " << int(i) << " did not reach the ground station";
      EXPECT_EQ(fromQ(got->data()), (Bytes{0xB0, i}));
    }
    EXPECT_FALSE(pad.next(100)) << "the pad got telemetry";
    EXPECT_FALSE(asked->empty());
    for (const auto& m : log_.Messages()) EXPECT_EQ(m.find(padText), std::string::npos) << m;

    // A second ground station takes over as before.
    GroundStation other;
    sendUp(other, Bytes{1, 2, 3});
    const std::string gcsText = "127.0.0.1:" + std::to_string(gcs.port());
    const std::string otherText = "127.0.0.1:" + std::to_string(other.port());
    EXPECT_TRUE(logged("MAVLink: GCS address updated from " + gcsText + " to " + otherText));
    sendUp(pad, Bytes{0xFD, 0x30});
    serverTunnelData(3, Bytes{0xC0});
    auto toOther = other.next();
    ASSERT_TRUE(toOther);
    EXPECT_EQ(fromQ(toOther->data()), Bytes{0xC0});
    EXPECT_FALSE(pad.next(100));
    EXPECT_EQ(client_->mavToServer(), up);
    client_->Close();
  }
}

TEST_F(EndpointTest, TheGenerationsEndClosesTheEndpoint) {
  GroundStation gcs;
  openEndpoint(gcs.port());
  client_->Close();
  EXPECT_TRUE(portFree(mavPort_));
  EXPECT_EQ(client_->tunnels().size(), 1u);  // entries stay; the table goes with the Client
  EXPECT_TRUE(client_->tunnels().at(3)->scope->Cancelled());
}

}  // namespace
}  // namespace quibo::clientrun::testing::endpoint_test
