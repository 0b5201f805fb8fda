// Ground-control programs taking turns on the client's MAVLink endpoint, through both engines and
// the fake relay server, with the line logger writing to a file as it writes the run log: the
// file stays small and still holds the first line and the counts of the rest.
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "clilog/clilog.h"
#include "support/engine_pair.h"
#include "support/fake_relay_server.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace quibo::clientrun::testing {
namespace {


constexpr std::uint8_t kClientRole = 2;
constexpr std::uint8_t kMavlinkTunnel = 1;
constexpr std::size_t kUnderOneMB = 1'000'000;
const std::string kChanged = "MAVLink: GCS address updated from ";

// The logger's output into a file, as the run log gets it, with the lines kept for the checks.
class FileOutput {
 public:
  explicit FileOutput(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {
    prev_ = clilog::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      if (f_ == nullptr) return;
      std::fwrite(line.data(), 1, line.size(), f_);
      std::fputc('\n', f_);
      bytes_ += line.size() + 1;
      lines_.emplace_back(line.size() > 27 ? line.substr(27) : line);
    });
  }
  ~FileOutput() {
    clilog::SetOutput(std::move(prev_));  // the counts still pending come here first
    if (f_ != nullptr) std::fclose(f_);
  }
  bool Ok() const { return f_ != nullptr; }
  std::size_t Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::FILE* f_;
  std::size_t bytes_ = 0;
  std::vector<std::string> lines_;
  clilog::Output prev_;
};

// How the address-change lines reached the file: written, counted as repeats of a written
// line, or counted as lines like one.
struct changeTally {
  std::size_t written = 0;
  std::uint64_t repeats = 0;
  std::uint64_t alike = 0;
  std::size_t countLines = 0;
  std::uint64_t total() const { return written + repeats + alike; }
};

changeTally tallyChanges(const std::vector<std::string>& lines) {
  changeTally t;
  const std::string times = " (\xC3\x97";
  const std::string like = " \xE2\x80\xA6 and ";
  for (const std::string& l : lines) {
    if (l.rfind(kChanged, 0) != 0) continue;
    if (const std::size_t at = l.find(times); at != std::string::npos) {
      t.repeats += std::stoull(l.substr(at + times.size()));
      ++t.countLines;
    } else if (const std::size_t at2 = l.find(like); at2 != std::string::npos) {
      std::string digits;
      for (char c : l.substr(at2 + like.size())) {
        if (c == ' ') break;
        if (c != ',') digits += c;
      }
      t.alike += std::stoull(digits);
      ++t.countLines;
    } else {
      ++t.written;
    }
  }
  return t;
}

struct floodCase {
  const char* name;
  bool newSenderEachTime;  // else two ground stations taking turns
  int datagrams;
};

TEST(LogFlood, SendersTakingTurnsOnTheMavlinkEndpointLeaveASmallLog) {
  const floodCase cases[] = {
      {"two ground stations alternating", false, 12000},
      {"a sender on a new port for every datagram", true, 12000},
  };
  for (const floodCase& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath("flood.log").toStdString();
    // The logger's seconds move with the datagrams sent, not with the machine's speed.
    FakeClock logClock;
    const Clock* prevClock = clilog::SetClock(&logClock);
    auto restoreClock = std::shared_ptr<void>(nullptr, [&](void*) { clilog::SetClock(prevClock); });
    std::unique_ptr<FileOutput> out = std::make_unique<FileOutput>(path);
    ASSERT_TRUE(out->Ok());

    testsupport::FakeRelayServer server;
    server.KeepDatagrams(false);
    testsupport::EnginePairConfigs cfg =
        testsupport::BridgedEnginePair(server, 0x0F100D00, "flood-session-key");
    const quint16 endpoint = static_cast<quint16>(std::stoi(cfg.client.MavlinkListen.substr(10)));
    testsupport::EnginePair engines;
    engines.Start(cfg);
    ASSERT_TRUE(server.WaitForTunnelRegistered(kClientRole, kMavlinkTunnel, 10000))
        << "the client's MAVLink tunnel never came up";

    // A drone that answers now and then: the client's tunnel watchdog sees traffic however
    // slowly the flood goes (a new generation would start its counts afresh).
    QUdpSocket drone;
    ASSERT_TRUE(drone.bind(QHostAddress(QHostAddress::LocalHost),
                           static_cast<quint16>(std::stoi(cfg.relay.DroneMavlink.substr(10)))));
    const quint16 relayMavlink = static_cast<quint16>(std::stoi(cfg.relay.MavlinkListen.substr(10)));

    QUdpSocket a, b;
    ASSERT_TRUE(a.bind(QHostAddress(QHostAddress::LocalHost), 0));
    ASSERT_TRUE(b.bind(QHostAddress(QHostAddress::LocalHost), 0));
    std::unique_ptr<QUdpSocket> previous, current;
    const QByteArray heartbeat("\xFD\x09\x00\x00\x00\xFF\xBE\x00\x00\x00", 10);
    std::string firstFrom;
    for (int i = 0; i < c.datagrams; ++i) {
      QUdpSocket* sender = (i % 2 == 0) ? &a : &b;
      if (c.newSenderEachTime) {
        // The one before stays bound until this one is, so two in a row never share a port.
        previous = std::move(current);
        current = std::make_unique<QUdpSocket>();
        ASSERT_TRUE(current->bind(QHostAddress(QHostAddress::LocalHost), 0));
        sender = current.get();
      }
      if (i == 0) firstFrom = "127.0.0.1:" + std::to_string(sender->localPort());
      sender->writeDatagram(heartbeat, QHostAddress(QHostAddress::LocalHost), endpoint);
      if (i % 50 == 49) QTest::qWait(1);  // the endpoint's socket buffer is not the subject
      if (i % 500 == 0) drone.writeDatagram(heartbeat, QHostAddress(QHostAddress::LocalHost), relayMavlink);
      if (i % 1000 == 999) logClock.Advance(std::chrono::seconds(1));
    }
    // Until every datagram the endpoint took has been forwarded: two snapshots alike.
    std::uint64_t forwarded = 0;
    for (int polls = 0; polls < 30; ++polls) {
      QTest::qWait(1100);
      const auto s = engines.LastClientStatus();
      const std::uint64_t now = s ? s->MAVLink.ToServer : 0;
      if (now == forwarded && now > 0) break;
      forwarded = now;
    }
    engines.Stop();
    logClock.Advance(std::chrono::seconds(2));
    clilog::TickRepeats();
    clilog::FlushRepeats();

    const std::vector<std::string> lines = out->Lines();
    const std::size_t bytes = out->Bytes();
    out.reset();
    const changeTally t = tallyChanges(lines);
    const std::string why = std::to_string(forwarded) + " datagrams forwarded of " +
                            std::to_string(c.datagrams) + " sent; the log holds " +
                            std::to_string(lines.size()) + " lines, " + std::to_string(bytes) +
                            " bytes: " + std::to_string(t.written) + " change lines written, " +
                            std::to_string(t.repeats) + " counted as repeats, " +
                            std::to_string(t.alike) + " as lines like one";
    ASSERT_GT(forwarded, static_cast<std::uint64_t>(c.datagrams / 2)) << why;
    EXPECT_LT(bytes, kUnderOneMB) << why;
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(path, ec), bytes) << why;

    // The first change verbatim, from the configured ground station to the first sender.
    std::string first;
    for (const std::string& l : lines) {
      if (l.rfind(kChanged, 0) == 0) {
        first = l;
        break;
      }
    }
    EXPECT_EQ(first, kChanged + cfg.client.GCSMavlink + " to " + firstFrom) << why;
    EXPECT_GT(t.countLines, 0u) << why;
    // Each datagram forwarded changed the address at most once, and none is lost from the
    // counts; a new sender each time changes it every time.
    EXPECT_LE(t.total(), forwarded) << why;
    if (c.newSenderEachTime) {
      EXPECT_EQ(t.total(), forwarded) << why;
      EXPECT_GT(t.alike, 0u) << why;
    } else {
      EXPECT_GE(t.total(), forwarded / 2) << why;
      EXPECT_GT(t.repeats, 0u) << why;
    }
    // Thirteen logger seconds: a budget of written lines and a few count lines in each.
    const std::size_t seconds = static_cast<std::size_t>(c.datagrams / 1000) + 3;
    EXPECT_LE(t.written + t.countLines, seconds * (clilog::RepeatsConfig{}.kind_budget + 4)) << why;
  }
}

}  // namespace
}  // namespace quibo::clientrun::testing
