/*
 * Drives a link through simulated time and checks which commands reach the writer, in which order
 * and when. Starting the link queues the handshake; timers on the fake loop then queue polls and
 * adverts, and the writer takes one command at a time from the queue. Time moves only through
 * loop.Advance, and posted work runs through loop.RunPosted, so the timing is exact and no test
 * sleeps. The last tests cover the stagger helper, the logger and the environment switch without a
 * link.
 */
#include "sensormesh/link.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include "sensormesh/log.h"
#include "support/fake_link_loop.h"
#include "support/mesh_frames.h"

namespace quibo::sensormesh {
namespace {

namespace mf = testsupport::meshframes;
using namespace std::chrono_literals;

struct LogLine {
  std::string level, source, message;
};

// A link on a fake loop and clock with its own queue; writes are recorded (and can be made to
// fail or to complete later).
class LinkTest : public ::testing::Test {
 protected:
  // The sink captures this and takes logMu, the same lock under which messages() reads the lines
  // back.
  LinkTest() {
    SetLogger([this](const std::string& l, const std::string& s, const std::string& m) {
      std::lock_guard lock(logMu);
      logs.push_back({l, s, m});
    });
  }
  // Ends the link while the members its callbacks write to, such as written and writeErrors, still
  // exist; by plain member order those would be destroyed before it. The logger must go as well
  // because it holds this, and the poll interval and allow-list are process-wide.
  ~LinkTest() override {
    link.reset();
    SetLogger(nullptr);
    SetPollSeconds(8);
    SetLoginAllowList({});
  }

  // Starts the link and runs the work it posted, so the handshake has reached the writer on
  // return, as far as the write mode allows. A failed ASSERT here leaves only start(), not the
  // test that called it.
  void start(bool hostDrive = false) {
    LinkConfig cfg;
    cfg.M = &model;
    cfg.Loop = &loop;
    cfg.Clk = &clock;
    cfg.Queue = &queue;
    cfg.HostDrive = hostDrive;
    // Has three outcomes: a failing write reports its error and records nothing, a deferred one is
    // recorded with its completion parked in pending, and a normal one completes before the call
    // returns.
    cfg.Write = [this](const Bytes& b, std::function<void(Result<void>)> done) {
      if (failWrites) {
        done(Error::New("write: broken pipe"));
        return;
      }
      written.push_back(b);
      if (deferWrites) {
        pending.push_back(std::move(done));
        return;
      }
      done({});
    };
    cfg.OnWriteError = [this](const Error& e) { writeErrors.push_back(e.Message()); };
    auto l = StartLink(std::move(cfg));
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    link = std::move(*l);
    loop.RunPosted();
  }

  // Codes of the commands written since the last call.
  std::vector<int> takeCodes() {
    std::vector<int> codes;
    // The code sits at index 3, behind the 0x3C marker and the two length bytes. A shorter write
    // yields -1 instead of a read past its end.
    for (std::size_t i = seen; i < written.size(); ++i) codes.push_back(written[i].size() > 3 ? written[i][3] : -1);
    seen = written.size();
    return codes;
  }
  std::vector<std::string> messages(const std::string& level) {
    std::lock_guard lock(logMu);
    std::vector<std::string> out;
    for (const auto& l : logs)
      if (l.level == level) out.push_back(l.source + ": " + l.message);
    return out;
  }
  // Puts a node into the model the way the radio would, by a contact frame and, if wanted, a login
  // reply for the same key.
  void addNode(const mf::Key& k, std::uint8_t type, bool loggedIn) {
    model.Ingest(DecodeFrame(mf::Contact({k, type, "n", 0, 0, 3}), 1));
    if (loggedIn) model.Ingest(DecodeFrame(mf::LoginOK(k), 1));
  }

  FakeClock clock;
  // The loop refers to clock, so clock has to be declared before it.
  testsupport::FakeLinkLoop loop{clock};
  BoundedQueue<Bytes> queue{64};
  Model model{600};
  std::unique_ptr<Link> link;
  std::vector<Bytes> written;
  // Index of the first write that takeCodes() has not reported yet; tests also call it just to
  // discard the handshake.
  std::size_t seen = 0;
  bool failWrites = false;
  bool deferWrites = false;
  std::vector<std::function<void(Result<void>)>> pending;
  std::vector<std::string> writeErrors;
  std::mutex logMu;
  std::vector<LogLine> logs;
};

TEST_F(LinkTest, HandshakeInOrderThenPollsAndAdverts) {
  start();
  EXPECT_EQ(takeCodes(), (std::vector<int>{0x01, 0x06, 0x3A, 0x07, 0x16, 0x04, 0x14}));
  EXPECT_EQ(written[0], cmdAppStart("tolvarine-harness"));
  EXPECT_EQ(written[2], cmdSetAutoadd(0x14));
  EXPECT_EQ(written[3], cmdSelfAdvert(true));
  EXPECT_EQ(written[1], cmdSetDeviceTime(clock.WallNanos() / 1000000000));
  // The self-advert (0x07) is among the writes above but is not named in this summary line.
  EXPECT_EQ(messages("debug").at(0),
            "link: handshake sent (app-start, set-time, set-autoadd[sensor|repeater], device-query, "
            "get-contacts, battery)");

  // Each poll: set time, get contacts, own telemetry; a zero-hop advert every 10 s.
  loop.Advance(8s);
  EXPECT_EQ(takeCodes(), (std::vector<int>{0x06, 0x04, 0x27}));
  EXPECT_EQ(written.back(), cmdSendSelfTelemetryReq());
  // 8 s + 2 s reaches the first 10 s advert. The next 6 s reach 16 s, the second poll, without
  // touching the advert due at 20 s.
  loop.Advance(2s);
  EXPECT_EQ(takeCodes(), (std::vector<int>{0x07}));
  EXPECT_EQ(written.back(), cmdSelfAdvert(false));
  loop.Advance(6s);
  EXPECT_EQ(takeCodes(), (std::vector<int>{0x06, 0x04, 0x27}));
  // The set-time command is the first of the three poll writes. It can be compared with the clock
  // because the clock stands at the moment of the poll.
  EXPECT_EQ(written[written.size() - 3], cmdSetDeviceTime(clock.WallNanos() / 1000000000));
  EXPECT_EQ(messages("debug").back(), "poll: refresh contacts + self-telemetry; polling 0 node(s)");
}

TEST_F(LinkTest, CommandsQueuedBeforeTheLinkAreWrittenFirstAndFullQueueDropsHandshake) {
  // Leaves one free place out of 64, so of the seven handshake commands one fits and six are
  // dropped. The waiting commands go out first because the queue keeps its order.
  for (int i = 0; i < 63; ++i) {
    std::string line = "c";
    line += std::to_string(i);
    ASSERT_TRUE(queue.TryPush(CliCmd(line)));
  }
  start();
  // 63 waiting commands, then only the first handshake command found room.
  ASSERT_EQ(written.size(), 64u);
  EXPECT_EQ(written[0], CliCmd("c0"));
  EXPECT_EQ(written[62], CliCmd("c62"));
  EXPECT_EQ(written[63], cmdAppStart(appNameLink));
  EXPECT_GE(queue.Dropped(), 6u);
  // Later posts reach the writer through the wake-up hook.
  ASSERT_TRUE(queue.TryPush(CmdRemoveContact(mf::KeyOf(1, 2, 3))));
  // The push itself writes nothing here; the writer runs when the loop handles its posted work.
  loop.RunPosted();
  EXPECT_EQ(written.back(), CmdRemoveContact(mf::KeyOf(1, 2, 3)));
}

TEST_F(LinkTest, WritesAreSequentialWithLateCompletion) {
  deferWrites = true;
  start();
  ASSERT_EQ(written.size(), 1u);  // the next waits for the completion
  for (int i = 0; i < 6; ++i) {
    // The completion is taken out of pending before it is called, since it may start the next
    // write, which parks a new completion in the same vector.
    auto done = std::move(pending.back());
    pending.pop_back();
    done({});
    loop.RunPosted();
  }
  // One write at the start plus one for each of the six completions gives the seven handshake
  // commands; the last completion stays parked.
  EXPECT_EQ(written.size(), 7u);
}

TEST_F(LinkTest, WriteErrorReportsOnceAndStopsWriting) {
  failWrites = true;
  start();
  ASSERT_EQ(writeErrors.size(), 1u);
  EXPECT_EQ(writeErrors[0], "write: broken pipe");
  failWrites = false;
  // 20 s covers the polls at 8 s and 16 s and the advert times at 10 s and 20 s. Writes would
  // succeed again by now, so an empty record shows that the link does not resume after an error.
  loop.Advance(20s);
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(writeErrors.size(), 1u);
}

TEST_F(LinkTest, SecondLinkIsRefusedUntilTheFirstEnds) {
  start();
  LinkConfig cfg;
  cfg.M = &model;
  cfg.Loop = &loop;
  cfg.Queue = &queue;
  cfg.Write = [](const Bytes&, std::function<void(Result<void>)> done) { done({}); };
  // Passed by copy, so the same configuration can be used again once the first link has ended.
  auto second = StartLink(cfg);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrLinkRunning));
  link.reset();
  EXPECT_EQ(loop.Timers(), 0u);
  // The ended link left no hook on the queue: a post wakes nothing.
  ASSERT_TRUE(queue.TryPush(cmdGetBattery()));
  loop.RunPosted();
  auto third = StartLink(cfg);
  ASSERT_TRUE(third.has_value());
}

TEST_F(LinkTest, PollIntervalChangeTakesEffectAfterTheNextPoll) {
  start();
  // Discards the handshake, whose own 0x06 would otherwise be counted as a poll in the first step
  // of the loop.
  takeCodes();
  loop.Advance(4s);
  SetPollSeconds(30);
  std::vector<std::int64_t> polls;
  // Times below count from 4 s after the start: the poll at 8 s reads as 4, and the next ones as 4
  // + 30 = 34 and 34 + 30 = 64.
  const auto t0 = clock.Now();
  for (int i = 0; i < 80; ++i) {
    loop.Advance(1s);
    for (int c : takeCodes())
      if (c == 0x06) polls.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - t0).count());
  }
  // Polls at 8 s (still the old period) after the start, then every 30 s.
  ASSERT_GE(polls.size(), 3u);
  EXPECT_EQ(polls[0], 4);
  EXPECT_EQ(polls[1], 34);
  EXPECT_EQ(polls[2], 64);
}

TEST_F(LinkTest, HostDriveStaggersTelemetryAndLogsInOnlyToAllowedNodes) {
  // One node for each case: a sensor, a repeater already logged in, and a repeater and a room
  // server that still need a login.
  const auto A = mf::KeyOf(0xa0, 0, 1), B = mf::KeyOf(0xb0, 0, 2), C = mf::KeyOf(0xc0, 0, 3),
             D = mf::KeyOf(0xd0, 0, 4);
  addNode(A, advTypeSensor, false);
  addNode(B, advTypeRepeater, true);
  addNode(C, advTypeRepeater, false);
  addNode(D, advTypeRoom, false);
  // Entries are the first three key bytes in hex, so c0 00 03 becomes "c00003".
  SetLoginAllowList({"c00003", "d00004"});
  SetLoginPassword("pw-from-settings");
  start(true);
  takeCodes();
  loop.Advance(8s);
  // A's request at once, B's 1.5 s later.
  EXPECT_EQ(takeCodes(), (std::vector<int>{0x06, 0x04, 0x27, 0x27}));
  EXPECT_EQ(written.back(), cmdSendTelemetryReq(A));
  // Stops 1 ms short of the 1.5 s pause. The whole stagger ends at 9.5 s, before the advert at 10
  // s could mix into the expected codes.
  loop.Advance(1499ms);
  EXPECT_TRUE(takeCodes().empty());
  loop.Advance(1ms);
  // Then B's request and both logins without a pause.
  EXPECT_EQ(takeCodes(), (std::vector<int>{0x27, 0x1A, 0x1A}));
  EXPECT_EQ(written[written.size() - 3], cmdSendTelemetryReq(B));
  EXPECT_EQ(written[written.size() - 2], cmdSendLogin(C, "pw-from-settings"));
  EXPECT_EQ(written[written.size() - 1], cmdSendLogin(D, "pw-from-settings"));
  const auto debug = messages("debug");
  EXPECT_NE(std::find(debug.begin(), debug.end(), "poll: node a00001: sensor → telemetry-req (no login)"), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "poll: node b00002: server, logged in → telemetry-req"), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "poll: node c00003: server, not logged in → login"), debug.end());
  // The secret is never logged.
  for (const auto& l : logs) EXPECT_EQ(l.message.find("pw-from-settings"), std::string::npos) << l.message;
  // The fixture's destructor does not restore the password, so the test has to.
  SetLoginPassword(std::string(defaultLoginPassword));
}

TEST_F(LinkTest, HostDriveWithoutAllowListLogsInToNobodyAndWarnsOnce) {
  addNode(mf::KeyOf(0xc0, 0, 3), advTypeRepeater, false);
  start(true);
  takeCodes();
  loop.Advance(8s);
  // A second poll meets the same missing list, which shows that the warning is not repeated.
  loop.Advance(8s);
  for (int c : takeCodes()) EXPECT_NE(c, 0x1A);
  EXPECT_EQ(messages("warn"), (std::vector<std::string>{"poll: no login allow-list set: not logging in to any node"}));
}

TEST_F(LinkTest, EndDuringStaggerSendsNothingMore) {
  addNode(mf::KeyOf(0xa0, 0, 1), advTypeSensor, false);
  // Two sensors are needed so that one request is still waiting for its pause when the link ends;
  // the login would have followed it.
  addNode(mf::KeyOf(0xa1, 0, 1), advTypeSensor, false);
  addNode(mf::KeyOf(0xc0, 0, 3), advTypeRepeater, false);
  SetLoginAllowList({"c00003"});
  start(true);
  loop.Advance(8s);
  takeCodes();
  link.reset();
  loop.Advance(5s);
  EXPECT_TRUE(takeCodes().empty());
  EXPECT_EQ(loop.Timers(), 0u);
}

TEST_F(LinkTest, WithoutHostDriveNoPerNodeRequests) {
  addNode(mf::KeyOf(0xa0, 0, 1), advTypeSensor, false);
  // The node is a sensor and is on the list too, so only the missing host drive can hold its
  // request back.
  SetLoginAllowList({"a00001"});
  start(false);
  takeCodes();
  loop.Advance(8s);
  EXPECT_EQ(takeCodes(), (std::vector<int>{0x06, 0x04, 0x27}));
  // The count covers known targets even though none of them is asked in this mode.
  EXPECT_EQ(messages("debug").back(), "poll: refresh contacts + self-telemetry; polling 1 node(s)");
}

TEST(EmitTelemetryReqs, InterruptedStaggerReturnsFalse) {
  std::vector<PollTarget> t(3);
  for (auto& x : t) x.IsSensor = true;
  int sent = 0;
  // Starts empty, so a completion that is not called at all differs from one called with false.
  std::optional<bool> result;
  // The pause callback decides at once: false ends the run after the first request, before the
  // second target, and true lets all three go out. Resuming from inside the callback needs no loop
  // or timer.
  emitTelemetryReqs(t, [&](Bytes) { ++sent; }, [](std::function<void(bool)> resume) { resume(false); },
                    [&](bool ok) { result = ok; });
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(result, false);
  sent = 0;
  emitTelemetryReqs(t, [&](Bytes) { ++sent; }, [](std::function<void(bool)> resume) { resume(true); },
                    [&](bool ok) { result = ok; });
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(result, true);
}

TEST(Tlog, NothingWithoutSinkAndSinkMayReplaceItself) {
  SetLogger(nullptr);
  Tlog("info", "link", "%d", 1);  // no sink: nothing happens
  int calls = 0;
  SetLogger([&](const std::string&, const std::string&, const std::string& m) {
    ++calls;
    EXPECT_EQ(m, "x=5");
    SetLogger(nullptr);  // called without the lock held
  });
  Tlog("info", "link", "x=%d", 5);
  // The sink removed itself during the previous call, so this line reaches nobody and the count
  // stays at 1.
  Tlog("info", "link", "x=%d", 6);
  EXPECT_EQ(calls, 1);
}

TEST(HostDrive, FromEnvironment) {
  // A variable that is set but empty counts as off, just like one that is not set.
  qputenv("QUIBO_MESH_HOST_DRIVE", QByteArray());
  EXPECT_FALSE(hostDriveFromEnv());
  qputenv("QUIBO_MESH_HOST_DRIVE", QByteArray("1"));
  EXPECT_TRUE(hostDriveFromEnv());
  qunsetenv("QUIBO_MESH_HOST_DRIVE");
  EXPECT_FALSE(hostDriveFromEnv());
}

}  // namespace
}  // namespace quibo::sensormesh
