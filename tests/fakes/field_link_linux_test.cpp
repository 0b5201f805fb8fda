// The field-link rig itself: it comes up and goes without a trace, carries datagrams, and its
// drop-outs, random loss, rate limit and delay do what they say. Counts, not times: the only
// time checked is a lower bound on the round trip, which a busy machine only lengthens.

#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QUdpSocket>
#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "fakes/far_echo.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "protocol/proofs.h"
#include "support/fake_cloud_relay.h"
#include "support/field_link.h"

namespace quibo::testsupport::field_link_linux_test {
namespace {

// The test side of an echo: a socket on the link's near end, connected to the far end's echo.
struct EchoPair {
  std::unique_ptr<FarEcho> far;
  int near = -1;
  ~EchoPair() {
    if (near >= 0) ::close(near);
  }
};

// An echo on the far end (echo false: it only counts) and a near socket connected to it.
void MakeEcho(FieldLink& link, EchoPair& pair, bool echo = true) {
  const int farFd = link.SocketOnFarEnd(SOCK_DGRAM);
  ASSERT_GE(farFd, 0) << link.Error();
  ASSERT_TRUE(BindUDP(farFd, link.RelayHost())) << std::strerror(errno);
  pair.far = std::make_unique<FarEcho>(farFd, echo);
  pair.near = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(pair.near, 0);
  ASSERT_TRUE(BindUDP(pair.near, link.EngineHost())) << std::strerror(errno);
  const sockaddr_in to = SockAddr(link.RelayHost(), LocalPort(farFd));
  ASSERT_EQ(::connect(pair.near, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
}

void SendAll(int fd, const char* tag, int n, std::size_t size) {
  const std::vector<char> d = Tagged(tag, size);
  for (int i = 0; i < n; ++i) ASSERT_EQ(::send(fd, d.data(), d.size(), 0), static_cast<long>(d.size())) << std::strerror(errno);
}

void SendMarker(int fd) { SendAll(fd, "MARK", 1, 4); }

// Sends to the near end from the far end's socket.
void SendBack(int farFd, const QHostAddress& to, quint16 port, const char* tag, int n, std::size_t size) {
  const std::vector<char> d = Tagged(tag, size);
  const sockaddr_in a = SockAddr(to, port);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(::sendto(farFd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a),
              static_cast<long>(d.size()))
        << std::strerror(errno);
  }
}

bool PathExists(const std::string& path) { return QFile::exists(QString::fromStdString(path)); }

// The program's name, empty when the process is gone; a zombie counts as gone (its parent,
// this system's init, reaps it in its own time).
std::string RunningProgram(const QString& pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return {};
  const QByteArray s = stat.readAll();
  const qsizetype close = s.lastIndexOf(')');
  if (close < 0 || close + 2 >= s.size() || s[close + 2] == 'Z') return {};
  return s.mid(s.indexOf('(') + 1, close - s.indexOf('(') - 1).toStdString();
}

std::string Script() { return QUIBO_SOURCE_DIR "/scripts/fieldlink"; }

// ---------------------------------------------------------------------------------------------

struct Shape {
  const char* label;
  int delay_ms;
};

class FieldLinkShapes : public testing::TestWithParam<Shape> {
 protected:
  FieldLinkOptions Options() const {
    FieldLinkOptions o;
    o.delay_ms = GetParam().delay_ms;
    return o;
  }
};

TEST_P(FieldLinkShapes, ComesUpAndRemovesItselfWithEverythingInIt) {
  QUIBO_REQUIRE_FIELD_LINK();
  std::string name;
  QStringList wirePids;
  {
    FieldLink link(Options());
    ASSERT_TRUE(link.Ok()) << link.Error();
    name = link.Name();
    EXPECT_TRUE(PathExists("/run/netns/qfl-" + name));
    EXPECT_TRUE(PathExists("/run/netns/qfl-" + name + "-w"));
    EXPECT_NE(::if_nametoindex(("qfl" + name + "e").c_str()), 0u) << "the near end's veth";
    const ToolResult addr = link.Run({QStringLiteral("ip"), QStringLiteral("-o"), QStringLiteral("-4"), QStringLiteral("addr")});
    EXPECT_EQ(addr.exit_code, 0) << addr.err.toStdString();
    EXPECT_TRUE(addr.out.contains((link.RelayHost().toString() + QStringLiteral("/30")).toUtf8())) << addr.out.toStdString();
    EXPECT_EQ(link.EngineHost().toIPv4Address() + 1, link.RelayHost().toIPv4Address());

    const ToolResult pids = RunTool(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("pids"),
                                                           QString::fromStdString("qfl-" + name + "-w")});
    wirePids = QString::fromUtf8(pids.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    std::vector<std::string> programs;
    for (const QString& pid : wirePids) programs.push_back(RunningProgram(pid));
    const bool vde = std::find(programs.begin(), programs.end(), "vde_switch") != programs.end();
    const bool filter = std::find(programs.begin(), programs.end(), "wirefilter") != programs.end();
    EXPECT_EQ(vde, GetParam().delay_ms > 0) << pids.out.toStdString();
    EXPECT_EQ(filter, GetParam().delay_ms > 0) << pids.out.toStdString();
  }
  EXPECT_FALSE(PathExists("/run/netns/qfl-" + name));
  EXPECT_FALSE(PathExists("/run/netns/qfl-" + name + "-w"));
  EXPECT_EQ(::if_nametoindex(("qfl" + name + "e").c_str()), 0u);
  EXPECT_FALSE(PathExists("/run/quibo-fieldlink/" + name));
  for (const QString& pid : wirePids) EXPECT_EQ(RunningProgram(pid), "") << "pid " << pid.toStdString();
}

TEST_P(FieldLinkShapes, EchoPassesAndADropoutIsSilentBothWays) {
  QUIBO_REQUIRE_FIELD_LINK();
  FieldLink link(Options());
  ASSERT_TRUE(link.Ok()) << link.Error();
  EchoPair echo;
  ASSERT_NO_FATAL_FAILURE(MakeEcho(link, echo));
  // A port nothing listens on: the far end's stack refuses what reaches it.
  int refused = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(refused, 0);
  ASSERT_TRUE(BindUDP(refused, link.EngineHost()));
  const sockaddr_in closed = SockAddr(link.RelayHost(), 9);
  ASSERT_EQ(::connect(refused, reinterpret_cast<const sockaddr*>(&closed), sizeof closed), 0);

  // Up: each datagram comes back.
  ASSERT_NO_FATAL_FAILURE(SendAll(echo.near, "ECHO", 50, 200));
  ASSERT_NO_FATAL_FAILURE(SendMarker(echo.near));
  Batch up = ReadUntilMarker(echo.near);
  ASSERT_TRUE(up.marker) << "far end received " << echo.far->Received();
  EXPECT_EQ(up.received, 50);
  EXPECT_EQ(echo.far->Received(), 51);

  // Down: nothing passes either way, and nothing refuses.
  ASSERT_TRUE(link.Dropout(true)) << link.Error();
  ASSERT_NO_FATAL_FAILURE(SendAll(echo.near, "LOST", 20, 200));
  ASSERT_NO_FATAL_FAILURE(SendAll(refused, "LOST", 5, 20));
  ASSERT_NO_FATAL_FAILURE(SendBack(echo.far->Fd(), link.EngineHost(), LocalPort(echo.near), "LOST", 20, 200));
  ASSERT_TRUE(link.Dropout(false)) << link.Error();
  // A refusal can only answer a datagram that reached the far end: none did.
  char byte;
  EXPECT_EQ(::recv(refused, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN) << "a refusal came through the drop-out: " << std::strerror(errno);

  // Back: the link carries again; the marker is the first thing through since the drop-out.
  ASSERT_NO_FATAL_FAILURE(SendMarker(echo.near));
  const Batch after = ReadUntilMarker(echo.near);
  ASSERT_TRUE(after.marker) << "far end received " << echo.far->Received();
  EXPECT_EQ(after.received, 0) << "datagrams of the drop-out reached the near end";
  EXPECT_EQ(echo.far->Received(), 52) << "datagrams of the drop-out reached the far end";
  EXPECT_EQ(echo.far->Markers(), 2);
  // And the far end's refusals are heard again, so their absence above meant something.
  ASSERT_NO_FATAL_FAILURE(SendAll(refused, "PROB", 1, 20));
  EXPECT_EQ(ReadUntilMarker(refused, 20000).error, ECONNREFUSED);
  ::close(refused);
}

INSTANTIATE_TEST_SUITE_P(Rig, FieldLinkShapes, testing::Values(Shape{"plain", 0}, Shape{"delayed", 20}),
                         [](const testing::TestParamInfo<Shape>& i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------

TEST(FieldLink, RandomLossLosesAShareOfTheDatagramsEachWay) {
  QUIBO_REQUIRE_FIELD_LINK();
  FieldLinkOptions o;
  o.loss_pct = 50;  // the first case: loss from the start
  FieldLink link(o);
  ASSERT_TRUE(link.Ok()) << link.Error();
  EchoPair echo;
  ASSERT_NO_FATAL_FAILURE(MakeEcho(link, echo));
  struct Case {
    int pct;
    long min_up, max_up;  // of 400 sent
  };
  // 50 %: about 200 of 400, and about half of those back; the bounds are far outside chance.
  const Case cases[] = {{50, 100, 300}, {0, 400, 400}, {100, 0, 0}, {30, 180, 380}};
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pct);
    if (!first) {
      ASSERT_TRUE(link.SetLoss(c.pct)) << link.Error();
    }
    first = false;
    const long before = echo.far->Received();
    ASSERT_NO_FATAL_FAILURE(SendAll(echo.near, "LOSS", 400, 100));
    ASSERT_TRUE(link.SetLoss(0)) << link.Error();
    ASSERT_NO_FATAL_FAILURE(SendMarker(echo.near));
    const Batch back = ReadUntilMarker(echo.near);
    ASSERT_TRUE(back.marker);
    const long up = echo.far->Received() - before - 1;
    EXPECT_GE(up, c.min_up) << up << " of 400 reached the far end, " << back.received << " came back";
    EXPECT_LE(up, c.max_up) << up << " of 400 reached the far end, " << back.received << " came back";
    // The echoes crossed the same loss the other way.
    const double kept = 1.0 - c.pct / 100.0;
    EXPECT_GE(back.received, static_cast<long>(up * kept * 0.5)) << back.received << " of " << up << " came back";
    EXPECT_LE(back.received, std::min(up, static_cast<long>(up * kept * 1.5) + 1))
        << back.received << " of " << up << " came back";
  }
}

// A burst sent at once meets the rate limit: what its queue cannot hold is dropped there. Only
// counts: the rate limit's own drop counter and what arrived add up to what was sent.
struct RateCase {
  const char* label;
  bool uplink;
};

class FieldLinkRate : public testing::TestWithParam<RateCase> {};

TEST_P(FieldLinkRate, ABurstBeyondTheQueueIsDroppedAtTheRateLimit) {
  QUIBO_REQUIRE_FIELD_LINK();
  FieldLinkOptions o;
  (GetParam().uplink ? o.up_rate : o.down_rate) = "1mbit";
  o.burst_bytes = 3000;
  o.queue_bytes = 20000;
  FieldLink link(o);
  ASSERT_TRUE(link.Ok()) << link.Error();
  EchoPair echo;
  ASSERT_NO_FATAL_FAILURE(MakeEcho(link, echo, false));
  constexpr int kSent = 400;  // of 1200 bytes: 480 kB, about 4 s at 1 Mbit/s
  long arrived = 0;
  if (GetParam().uplink) {
    ASSERT_NO_FATAL_FAILURE(SendAll(echo.near, "RATE", kSent, 1200));
    ASSERT_NO_FATAL_FAILURE(SendMarker(echo.near));
    ASSERT_TRUE(WaitUntil([&] { return echo.far->Markers() == 1; }, 30000)) << echo.far->Received() << " arrived";
    arrived = echo.far->Received() - 1;
  } else {
    const quint16 nearPort = LocalPort(echo.near);
    ASSERT_NO_FATAL_FAILURE(SendBack(echo.far->Fd(), link.EngineHost(), nearPort, "RATE", kSent, 1200));
    ASSERT_NO_FATAL_FAILURE(SendBack(echo.far->Fd(), link.EngineHost(), nearPort, "MARK", 1, 4));
    const Batch b = ReadUntilMarker(echo.near, 30000);
    ASSERT_TRUE(b.marker) << b.received << " arrived";
    arrived = b.received;
  }
  const long dropped = link.RateDrops(GetParam().uplink);
  EXPECT_GT(dropped, 0) << link.Error();
  EXPECT_GT(arrived, 0);
  EXPECT_LT(arrived, kSent);
  EXPECT_EQ(arrived + dropped, kSent) << arrived << " arrived, " << dropped << " dropped";
  EXPECT_EQ(link.RateDrops(!GetParam().uplink), 0) << "the other way has no limit";
}

INSTANTIATE_TEST_SUITE_P(Rig, FieldLinkRate, testing::Values(RateCase{"uplink", true}, RateCase{"downlink", false}),
                         [](const testing::TestParamInfo<RateCase>& i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------

struct DelayCase {
  int delay_ms;
  int jitter_ms;
};

class FieldLinkDelay : public testing::TestWithParam<DelayCase> {};

TEST_P(FieldLinkDelay, EveryRoundTripTakesAtLeastTheDelayBothWays) {
  QUIBO_REQUIRE_FIELD_LINK();
  FieldLinkOptions o;
  o.delay_ms = GetParam().delay_ms;
  o.jitter_ms = GetParam().jitter_ms;
  FieldLink link(o);
  ASSERT_TRUE(link.Ok()) << link.Error();
  EchoPair echo;
  ASSERT_NO_FATAL_FAILURE(MakeEcho(link, echo));
  // Each way at least delay - jitter, less the millisecond that wirefilter rounds its clock to.
  const auto least = std::chrono::milliseconds(2 * (GetParam().delay_ms - GetParam().jitter_ms - 1));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(SendMarker(echo.near));
    ASSERT_TRUE(ReadUntilMarker(echo.near).marker) << "far end received " << echo.far->Received();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, least) << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us";
  }
}

INSTANTIATE_TEST_SUITE_P(Rig, FieldLinkDelay, testing::Values(DelayCase{25, 0}, DelayCase{30, 10}),
                         [](const testing::TestParamInfo<DelayCase>& i) {
                           return std::to_string(i.param.delay_ms) + "ms_jitter" + std::to_string(i.param.jitter_ms);
                         });

// ---------------------------------------------------------------------------------------------

// A registration of the drone side, as an engine on the near end sends it.
QByteArray RegisterDatagram() {
  const FakeCloudRelayOptions relay;
  const QByteArray key = QByteArray::fromHex(QByteArray::fromStdString(relay.key_hex));
  const Bytes k(key.begin(), key.end());
  const Bytes b = protocol::EncodeEnvelope(
      {protocol::TypeRegister, relay.session_id, 0,
       protocol::SerializeRegister(1, protocol::ProtocolVersion, protocol::ComputeRegisterAuth(k, relay.session_id))});
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

// The type of the first answer to a registration, 0 for none within the wait.
int RegisterAnswer(QUdpSocket& sock, const FieldLink& link) {
  sock.writeDatagram(RegisterDatagram(), link.RelayHost(), link.RelayPort());
  int type = 0;
  WaitUntil(
      [&] {
        while (sock.hasPendingDatagrams()) {
          const QByteArray d = sock.receiveDatagram().data();
          Result<protocol::Envelope> e =
              protocol::DecodeEnvelope(ByteView(reinterpret_cast<const std::uint8_t*>(d.constData()), static_cast<std::size_t>(d.size())));
          if (e.has_value() && type == 0) type = e->Type;
        }
        return type != 0;
      },
      20000);
  return type;
}

bool TcpConnects(const FieldLink& link) {
  QTcpSocket tcp;
  tcp.connectToHost(link.RelayHost(), link.RelayTcpPort());
  return tcp.waitForConnected(20000);
}

TEST(FieldLink, FakeCloudsRelayOnTheFarEndAnswersRestartsAndFallsSilent) {
  QUIBO_REQUIRE_FIELD_LINK();
  FieldLink link;
  ASSERT_TRUE(link.Ok()) << link.Error();
  ASSERT_TRUE(link.StartRelay()) << link.Error();
  ASSERT_NE(link.RelayPort(), 0);
  ASSERT_NE(link.RelayTcpPort(), 0);
  QUdpSocket engine;
  ASSERT_TRUE(engine.bind(link.EngineHost(), 0));

  const int first = RegisterAnswer(engine, link);
  EXPECT_TRUE(first == protocol::TypeACK || first == protocol::TypeWaitPeer) << first << "\n" << link.RelayTail();
  const std::string from = "drone side registered from " + link.EngineHost().toString().toStdString();
  EXPECT_TRUE(WaitUntil([&] { return link.RelayOutput().contains(QByteArray::fromStdString(from)); }, 20000))
      << link.RelayTail();
  EXPECT_TRUE(TcpConnects(link)) << link.RelayTail();

  ASSERT_TRUE(link.RelayDown()) << link.RelayTail();
  EXPECT_FALSE(TcpConnects(link)) << "the relay's TCP port is closed while it is down";
  ASSERT_TRUE(link.RelayUp()) << link.RelayTail();
  EXPECT_TRUE(TcpConnects(link)) << link.RelayTail();
  const int again = RegisterAnswer(engine, link);
  EXPECT_TRUE(again == protocol::TypeACK || again == protocol::TypeWaitPeer) << again << "\n" << link.RelayTail();

  // During a drop-out a connection attempt meets neither an answer nor a refusal: it is still
  // waiting when the link comes back, and then connects.
  ASSERT_TRUE(link.Dropout(true)) << link.Error();
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp, 0);
  const sockaddr_in to = SockAddr(link.RelayHost(), link.RelayTcpPort());
  ASSERT_EQ(::connect(tcp, reinterpret_cast<const sockaddr*>(&to), sizeof to), -1);
  ASSERT_EQ(errno, EINPROGRESS);
  pollfd p{tcp, POLLOUT, 0};
  EXPECT_EQ(::poll(&p, 1, 1500), 0) << "the connection attempt ended during the drop-out";
  ASSERT_TRUE(link.Dropout(false)) << link.Error();
  p.revents = 0;
  EXPECT_EQ(::poll(&p, 1, 30000), 1);
  int err = -1;
  socklen_t len = sizeof err;
  ASSERT_EQ(::getsockopt(tcp, SOL_SOCKET, SO_ERROR, &err, &len), 0);
  EXPECT_EQ(err, 0) << std::strerror(err) << "\n" << link.RelayTail();
  ::close(tcp);
}

// A rig whose owner is gone (a test run that crashed) is removed by the next one.
TEST(FieldLink, ARigLeftByAGoneProcessIsRemovedByTheNext) {
  QUIBO_REQUIRE_FIELD_LINK();
  // A shell's pid, once the shell has ended.
  const ToolResult shell = RunTool(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo $$")});
  const QString dead = QString::fromUtf8(shell.out.trimmed());
  ASSERT_FALSE(dead.isEmpty());
  const QString name = QStringLiteral("z%1").arg(::getpid());
  const ToolResult up = RunTool(QStringLiteral("bash"), {QString::fromStdString(Script()), QStringLiteral("up"), name,
                                                         QStringLiteral("--owner"), dead});
  ASSERT_EQ(up.exit_code, 0) << up.err.toStdString();
  ASSERT_TRUE(PathExists("/run/netns/qfl-" + name.toStdString()));
  {
    FieldLink link;
    ASSERT_TRUE(link.Ok()) << link.Error();
    EXPECT_FALSE(PathExists("/run/netns/qfl-" + name.toStdString())) << "the left rig stays";
    EXPECT_FALSE(PathExists("/run/quibo-fieldlink/" + name.toStdString()));
  }
  RunTool(QStringLiteral("bash"), {QString::fromStdString(Script()), QStringLiteral("down"), name});
}

}  // namespace
}  // namespace quibo::testsupport::field_link_linux_test
