#include "proxyrun/sensor_outbox.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/private_file.h"
#include "support/tools.h"

namespace quibo::proxyrun::sensor_outbox_test {
namespace {

using namespace std::chrono_literals;
using testsupport::RunTool;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

class OutboxTest : public ::testing::Test {
 protected:
  std::string path() const { return QDir(dir_.path()).filePath("sensor-outbox.db").toStdString(); }
  SensorOutboxPtr open() {
    auto box = openSensorOutbox(path(), clock_);
    EXPECT_TRUE(box) << (box ? "" : box.error().Message());
    return box ? std::move(*box) : nullptr;
  }
  // Runs sql through Debian's sqlite3 shell on the file; its standard output.
  std::string shell(const std::string& sql) {
    auto r = RunTool("sqlite3", {QString::fromStdString(path()), QString::fromStdString(sql)});
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    return r.out.trimmed().toStdString();
  }
  std::vector<std::string> ids(const std::vector<replayRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ID);
    return out;
  }

  QTemporaryDir dir_;
  FakeClock clock_;
};

TEST_F(OutboxTest, FileIsWalWithTheSchemaAndRowsSeenByTheShell) {
  QUIBO_REQUIRE_TOOL("sqlite3");
  auto box = open();
  ASSERT_TRUE(box);
  ASSERT_TRUE(box->Buffer("A", "observation", B("{\"x\":1}"), 5));
  ASSERT_TRUE(box->Buffer("E", "location", {}, 6));  // empty payload: a zero-length blob
  clock_.Advance(1s);
  ASSERT_TRUE(box->MarkForwarded("A"));
  // Another connection (the shell) sees the committed rows while ours is open.
  EXPECT_EQ(shell("PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(shell("SELECT id, kind, captured_at, forwarded_at IS NULL, typeof(payload), "
                  "length(payload) FROM outbox ORDER BY id;"),
            "A|observation|5|0|blob|7\nE|location|6|1|blob|0");
  EXPECT_EQ(shell("SELECT forwarded_at - created_at FROM outbox WHERE id='A';"), "1000000000");
  const std::string schema = shell(".schema outbox");
  EXPECT_NE(schema.find("id TEXT PRIMARY KEY"), std::string::npos) << schema;
  EXPECT_NE(schema.find("forwarded_at INTEGER)"), std::string::npos) << schema;
  EXPECT_NE(schema.find("idx_outbox_forwarded ON outbox(forwarded_at)"), std::string::npos);
  EXPECT_NE(schema.find("idx_outbox_created   ON outbox(created_at)"), std::string::npos);
  box->Close();
  EXPECT_EQ(shell("PRAGMA integrity_check;"), "ok");
}

// A file anyone may read, as an older build or a crash leaves one: mode 0644, or on Windows the
// ACL the folder hands down.
void makeSharedFile(const std::string& p) {
  QFile f(QString::fromStdString(p));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << p;
  f.close();
  if (QSysInfo::productType() != "windows") std::filesystem::permissions(p, std::filesystem::perms(0644));
  ASSERT_NE(testsupport::OthersWithAccess(p), "") << p << ": the fixture's file is private already";
}

// The file and its -wal and -shm companions are the user's alone (mode 0600, on Windows an ACL
// for the user), whether the store makes the file, finds an empty one made by an older build,
// or finds its database with companions that others may read.
TEST_F(OutboxTest, FilesAreTheUsersAlone) {
  namespace fs = std::filesystem;
  enum class Start { kNone, kEmptySharedFile, kDatabaseWithSharedCompanions };
  for (const Start start : {Start::kNone, Start::kEmptySharedFile, Start::kDatabaseWithSharedCompanions}) {
    SCOPED_TRACE(start == Start::kNone ? "new file"
                 : start == Start::kEmptySharedFile ? "existing shared empty file"
                                                    : "database with shared -wal and -shm");
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path() + suffix);
    if (start == Start::kEmptySharedFile) makeSharedFile(path());
    if (start == Start::kDatabaseWithSharedCompanions) {
      auto earlier = open();
      ASSERT_TRUE(earlier);
      ASSERT_TRUE(earlier->Buffer("Z", "observation", B("{}"), 1));
      earlier->Close();  // SQLite removes the -wal and -shm as the last connection closes
      for (const char* suffix : {"-wal", "-shm"}) {
        fs::remove(path() + suffix);
        makeSharedFile(path() + suffix);
      }
      if (QSysInfo::productType() != "windows") fs::permissions(path(), fs::perms(0644));
    }
    auto box = open();
    ASSERT_TRUE(box);
    ASSERT_TRUE(box->Buffer("A", "observation", B("{}"), 5));  // the WAL and its index exist now
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string p = path() + suffix;
      ASSERT_TRUE(fs::exists(p)) << p;
      EXPECT_EQ(testsupport::OthersWithAccess(p), "") << p;
    }
    EXPECT_EQ(*box->Count(), start == Start::kDatabaseWithSharedCompanions ? 2 : 1);
    box->Close();
  }
}

// SQLite's in-memory database (the fuzz target's) opens, keeps rows and writes no file named
// after it into the working folder.
TEST_F(OutboxTest, AnInMemoryOutboxOpensAndLeavesNoFile) {
  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir_.path()));
  auto box = openSensorOutbox(":memory:", clock_);
  ASSERT_TRUE(box) << box.error().Message();
  EXPECT_TRUE((*box)->Buffer("r-1", "observation", B("payload"), 1));
  EXPECT_FALSE(QFile::exists(QDir(dir_.path()).filePath(":memory:")));
  box->reset();
  QDir::setCurrent(before);
}

TEST_F(OutboxTest, BufferTwiceKeepsTheFirstRow) {
  auto box = open();
  ASSERT_TRUE(box->Buffer("A", "observation", B("first"), 1));
  ASSERT_TRUE(box->MarkForwarded("A"));
  EXPECT_TRUE(box->Buffer("A", "location", B("second"), 2));
  auto rows = box->PendingReplay(120s);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Payload, B("first"));
  EXPECT_EQ((*rows)[0].Kind, "observation");
  EXPECT_EQ(*box->Count(), 1);
}

TEST_F(OutboxTest, ReplayWindowAndOrder) {
  auto box = open();
  // Written in this order; the clock moves so that created_at rises, then two rows share one time.
  for (const char* id : {"old-unsent", "sent-121", "sent-119"}) {
    ASSERT_TRUE(box->Buffer(id, "observation", B(id), 0));
    clock_.Advance(1ms);
  }
  ASSERT_TRUE(box->Buffer("tie-b", "observation", B("b"), 0));
  ASSERT_TRUE(box->Buffer("tie-a", "observation", B("a"), 0));  // same created_at: rowid order
  ASSERT_TRUE(box->MarkForwarded("sent-121"));
  clock_.Advance(2s);
  ASSERT_TRUE(box->MarkForwarded("sent-119"));
  ASSERT_TRUE(box->MarkForwarded("tie-a"));
  clock_.Advance(119s);  // sent-119 was marked 119 s ago, sent-121 121 s ago
  auto rows = box->PendingReplay(120s);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(ids(*rows), (std::vector<std::string>{"old-unsent", "sent-119", "tie-b", "tie-a"}));
  clock_.Advance(10 * 24h);  // unforwarded rows are offered whatever their age
  rows = box->PendingReplay(120s);
  EXPECT_EQ(ids(*rows), (std::vector<std::string>{"old-unsent", "tie-b"}));
}

TEST_F(OutboxTest, PagesFollowTheCursor) {
  auto box = open();
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) {
    want.push_back("r" + std::to_string(i));
    ASSERT_TRUE(box->Buffer(want.back(), "observation", B("p"), 0));
    if (i % 3 == 0) clock_.Advance(1ms);  // some rows share created_at
  }
  std::vector<std::string> got;
  replayCursor cur;
  for (;;) {
    auto page = box->PendingReplayPage(box->now(), cur, 3);
    ASSERT_TRUE(page);
    if (page->empty()) break;
    EXPECT_LE(page->size(), 3u);
    for (auto& r : *page) got.push_back(r.ID);
    cur = {page->back().CreatedAt, page->back().RowID};
  }
  EXPECT_EQ(got, want);
}

TEST_F(OutboxTest, ReplayMarkingKeepsTheFirstDeliveryTime) {
  auto box = open();
  ASSERT_TRUE(box->Buffer("sent", "observation", B("s"), 0));
  ASSERT_TRUE(box->Buffer("unsent", "observation", B("u"), 0));
  ASSERT_TRUE(box->MarkForwarded("sent"));
  // A flapping link: an ACK every 60 s; each replay sends and marks what it offered.
  for (int ack = 0; ack < 3; ++ack) {
    clock_.Advance(60s);
    auto rows = box->PendingReplay(120s);
    ASSERT_TRUE(rows);
    std::vector<std::string> offered = ids(*rows);
    if (ack < 2) {
      EXPECT_EQ(offered, (std::vector<std::string>{"sent", "unsent"}));
    }
    // Replay marking leaves the rows' first delivery time alone, so at the third ACK (180 s
    // after the first send) "sent" has left the window; moving it forward would keep it in for
    // ever.
    if (ack == 2) {
      EXPECT_EQ(offered, (std::vector<std::string>{"unsent"}));
    }
    ASSERT_TRUE(box->MarkReplayedAll(offered));
  }
}

// A connection that marks rows leaves a note of when the server was last heard from; a relay
// killed before settling leaves it in the file, and the next connection makes exactly the rows
// marked from the margin before that moment up to the note's last marking pending again (rows
// marked later, by a build that keeps no note, are not the note's), once.
TEST_F(OutboxTest, AnUnsettledInFlightNoteOutlivesTheConnection) {
  QUIBO_REQUIRE_TOOL("sqlite3");
  const std::vector<std::string> all = {"confirmed", "in-margin", "after", "later-build"};
  {
    auto box = open();
    for (const auto& id : all) ASSERT_TRUE(box->Buffer(id, "observation", B("p"), 0));
    const std::int64_t seen = box->now() + std::int64_t{10'000'000'000};  // 10 s on
    clock_.Advance(7s);
    ASSERT_TRUE(box->MarkSentAll(std::vector<std::string>{"confirmed"}, seen - 7'000'000'000));
    clock_.Advance(2s);  // 1 s before the server's last datagram
    ASSERT_TRUE(box->MarkSentAll(std::vector<std::string>{"in-margin"}, seen - 7'000'000'000));
    clock_.Advance(6s);
    ASSERT_TRUE(box->MarkSentAll(std::vector<std::string>{"after"}, seen));
    EXPECT_EQ(shell("SELECT server_seen_at = " + std::to_string(seen) +
                    ", marked_until = " + std::to_string(box->now()) + " FROM outbox_in_flight;"),
              "1|1");
    // Killed here: no settling.
  }
  clock_.Advance(1s);
  {
    auto other = open();  // a build that keeps no note marks a row of its own
    ASSERT_TRUE(other->MarkForwarded("later-build"));
  }
  EXPECT_EQ(shell("SELECT count(*) FROM outbox WHERE forwarded_at IS NULL;"), "0");
  clock_.Advance(10min);
  auto box = open();
  auto n = box->SettleLeftInFlight(std::int64_t{2'000'000'000});
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(shell("SELECT id FROM outbox WHERE forwarded_at IS NULL ORDER BY id;"), "after\nin-margin");
  EXPECT_EQ(shell("SELECT count(*) FROM outbox_in_flight;"), "0");
  EXPECT_EQ(*box->SettleLeftInFlight(std::int64_t{2'000'000'000}), 0) << "settled once";
  // The outbox table itself is the one older builds read.
  const std::string schema = shell(".schema outbox");
  EXPECT_EQ(schema.find("in_flight"), std::string::npos) << schema;
}

// A connection's orderly end settles its own note: what it marked since the given time is
// pending again, and nothing is left for the next connection to undo.
TEST_F(OutboxTest, SettlingAtTheEndLeavesNoNote) {
  QUIBO_REQUIRE_TOOL("sqlite3");
  auto box = open();
  ASSERT_TRUE(box->Buffer("early", "observation", B("p"), 0));
  ASSERT_TRUE(box->Buffer("late", "observation", B("p"), 0));
  ASSERT_TRUE(box->MarkSentAll(std::vector<std::string>{"early"}, box->now()));
  clock_.Advance(5s);
  const std::int64_t since = box->now();
  ASSERT_TRUE(box->MarkSentAll(std::vector<std::string>{"late"}, box->now() - 4'000'000'000));
  auto n = box->SettleSince(since);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(shell("SELECT id FROM outbox WHERE forwarded_at IS NULL;"), "late");
  EXPECT_EQ(shell("SELECT count(*) FROM outbox_in_flight;"), "0");
  box->Close();
  auto next = open();
  EXPECT_EQ(*next->SettleLeftInFlight(std::int64_t{2'000'000'000}), 0);
  EXPECT_EQ(shell("SELECT count(*) FROM outbox WHERE forwarded_at IS NULL;"), "1");
}

TEST_F(OutboxTest, BatchesAreAllOrNone) {
  auto box = open();
  std::vector<outboxRecord> recs = {{"a", "observation", B("1"), 1}, {"b", "location", B("2"), 2}};
  ASSERT_TRUE(box->BufferAll(recs));
  EXPECT_EQ(*box->Count(), 2);
  const std::vector<std::string> both{"a", "b"};
  ASSERT_TRUE(box->MarkForwardedAll(both));
  clock_.Advance(121s);
  EXPECT_TRUE(box->PendingReplay(120s)->empty());
  box->Close();
  EXPECT_FALSE(box->Buffer("c", "observation", B("3"), 3));
  EXPECT_FALSE(box->BufferAll(recs));
  box->Close();  // again: harmless
}

TEST_F(OutboxTest, PruneAgeAndCap) {
  auto box = open();
  // Forwarded row written 8 days ago but forwarded a minute ago: the age rule takes it.
  ASSERT_TRUE(box->Buffer("old-fwd", "observation", B("x"), 0));
  clock_.Advance(8 * 24h - 1min);
  ASSERT_TRUE(box->MarkForwarded("old-fwd"));
  ASSERT_TRUE(box->Buffer("old-unfwd", "observation", B("x"), 0));
  clock_.Advance(1min);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(box->Buffer("u" + std::to_string(i), "observation", B("x"), 0));
    clock_.Advance(1ms);
  }
  ASSERT_TRUE(box->Buffer("f0", "observation", B("x"), 0));
  ASSERT_TRUE(box->Buffer("f1", "observation", B("x"), 0));
  ASSERT_TRUE(box->MarkForwarded("f0"));
  ASSERT_TRUE(box->MarkForwarded("f1"));
  // 9 rows; no cap: only the age rule.
  auto p = box->Prune(7 * 24h, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Forwarded, 1);
  EXPECT_EQ(p->Unforwarded, 0);
  EXPECT_EQ(*box->Count(), 8);
  // Cap 5: both forwarded rows go first, then the oldest unforwarded one.
  p = box->Prune(7 * 24h, 5);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Forwarded, 2);
  EXPECT_EQ(p->Unforwarded, 1);
  auto rows = box->PendingReplay(1h);
  EXPECT_EQ(ids(*rows), (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4"}));
  EXPECT_EQ(*box->overBy(3), 2);
  EXPECT_EQ(*box->overBy(0), 0);
  EXPECT_EQ(*box->overBy(10), 0);
}

TEST_F(OutboxTest, PruneInChunksGivesTheSameResult) {
  auto box = open();
  for (int i = 0; i < 9; ++i) {
    const std::string id = "r" + std::to_string(i);
    ASSERT_TRUE(box->Buffer(id, "observation", B("x"), 0));
    if (i % 3 == 0) {
      ASSERT_TRUE(box->MarkForwarded(id));  // r0, r3, r6 forwarded
    }
    clock_.Advance(1ms);
  }
  pruneResult total;
  int steps = 0;
  for (bool done = false; !done; ++steps) {
    auto r = box->PruneChunk(7 * 24h, 4, 2, done);
    ASSERT_TRUE(r);
    total.Forwarded += r->Forwarded;
    total.Unforwarded += r->Unforwarded;
    ASSERT_LT(steps, 20);
  }
  EXPECT_GT(steps, 1);
  EXPECT_EQ(total.Forwarded, 3);
  EXPECT_EQ(total.Unforwarded, 2);
  auto rows = box->PendingReplay(1h);
  EXPECT_EQ(ids(*rows), (std::vector<std::string>{"r4", "r5", "r7", "r8"}));
}

TEST_F(OutboxTest, LegacyTableMovesInOneStep) {
  QUIBO_REQUIRE_TOOL("sqlite3");
  auto fixture = RunTool("sqlite3", {QString::fromStdString(path()),
                                     ".read " QUIBO_SOURCE_DIR "/tests/fixtures/sensor/legacy_outbox.sql"});
  ASSERT_EQ(fixture.exit_code, 0) << fixture.err.toStdString();
  auto box = open();
  ASSERT_TRUE(box);
  box->Close();
  EXPECT_EQ(shell("SELECT id, kind, hex(payload), captured_at, created_at, "
                  "ifnull(forwarded_at, 'null') FROM outbox ORDER BY id;"),
            "LEGACY-NEW|observation|7B2261223A317D|11|12|null\nSHARED-ID|location|6E6577|31|32|null");
  EXPECT_EQ(shell("SELECT count(*) FROM sqlite_master WHERE name='sensor_observation_outbox';"),
            "0");
  // Opening again leaves the moved rows alone.
  box = open();
  EXPECT_EQ(*box->Count(), 2);
}

TEST_F(OutboxTest, FailedLegacyMoveLeavesTheFileAsItWas) {
  QUIBO_REQUIRE_TOOL("sqlite3");
  // A legacy row whose payload is NULL cannot enter outbox (NOT NULL): the move fails half-way
  // through unless it is one transaction.
  shell("CREATE TABLE sensor_observation_outbox (observation_id TEXT PRIMARY KEY, payload BLOB, "
        "captured_at INTEGER NOT NULL, created_at INTEGER NOT NULL, forwarded_at INTEGER);"
        "INSERT INTO sensor_observation_outbox VALUES ('ok', X'01', 1, 1, NULL);"
        "INSERT INTO sensor_observation_outbox VALUES ('bad', NULL, 2, 2, NULL);");
  auto box = openSensorOutbox(path(), clock_);
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().Message().rfind("sensor outbox legacy migrate: ", 0), 0u)
      << box.error().Message();
  EXPECT_EQ(shell("SELECT count(*) FROM sensor_observation_outbox;"), "2");
  EXPECT_EQ(shell("SELECT count(*) FROM outbox;"), "0");
}

TEST_F(OutboxTest, OpenErrors) {
  auto box = openSensorOutbox(QDir(dir_.path()).filePath("missing/dir/x.db").toStdString(), clock_);
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().Message().rfind("sensor outbox open: ", 0), 0u) << box.error().Message();
  // A file that is not a database.
  {
    QFile f(QString::fromStdString(path()));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'z'));
  }
  box = openSensorOutbox(path(), clock_);
  ASSERT_FALSE(box);
  EXPECT_NE(box.error().Message().find("sensor outbox"), std::string::npos);
}

}  // namespace
}  // namespace quibo::proxyrun::sensor_outbox_test
