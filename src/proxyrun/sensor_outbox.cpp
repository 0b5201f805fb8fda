/*
 * Keeps sensor records in a SQLite table, where one nullable time, forwarded_at, decides what
 * happens to each row. A row enters with NULL, gets a time when it is marked, and goes back to
 * NULL when a connection ends in doubt. Replay pages read the NULL and recently marked rows in
 * (created_at, rowid) order, and pruning spares NULL rows until the row cap leaves no other
 * choice. Opening the file must create the tables and move old rows before the statements are
 * prepared. From then on the methods share those prepared statements, so each use has to leave its
 * statement reset for the next.
 */
#include "proxyrun/sensor_outbox.h"

#include <QFileInfo>
#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "base/private_file.h"

namespace quibo::proxyrun {
namespace {

// The text primary key makes a repeated id a conflict, which the insert turns into no change. The
// table still has SQLite's implicit rowid, which orders rows that share a created_at. NULL in
// forwarded_at means never forwarded.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS outbox ("
    "id TEXT PRIMARY KEY, "
    "kind TEXT NOT NULL, "
    "payload BLOB NOT NULL, "
    "captured_at INTEGER NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "forwarded_at INTEGER);"
    "CREATE INDEX IF NOT EXISTS idx_outbox_forwarded ON outbox(forwarded_at);"
    "CREATE INDEX IF NOT EXISTS idx_outbox_created   ON outbox(created_at);";

// Beside the outbox, and unknown to builds before it: while a connection has marked rows
// forwarded that the server may not have got, one row says when the server was last heard from
// (as of the latest marking) and when that marking was. A relay killed in that state leaves it
// for the next one, which counts those rows as never forwarded.
constexpr const char* kInFlightSchema =
    "CREATE TABLE IF NOT EXISTS outbox_in_flight ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), "
    "server_seen_at INTEGER NOT NULL, "
    "marked_until INTEGER NOT NULL);";

// Asking sqlite_master gives 0 or 1 without naming the old table in a FROM clause, which would
// fail to prepare where that table doesn't exist.
constexpr const char* kLegacyCount =
    "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='sensor_observation_outbox'";
// "WHERE true" is needed: without it SQLite's parser takes the ON of ON CONFLICT for a join
// condition. An id already in outbox keeps its present row. Copy and drop commit together, so an
// interrupted move leaves the old table whole for the next open. created_at is carried over, so
// moved rows keep their age and their place in replay order.
constexpr const char* kLegacyMove =
    "BEGIN IMMEDIATE;"
    "INSERT INTO outbox (id, kind, payload, captured_at, created_at, forwarded_at) "
    "SELECT observation_id, 'observation', payload, captured_at, created_at, forwarded_at "
    "FROM sensor_observation_outbox WHERE true ON CONFLICT(id) DO NOTHING;"
    "DROP TABLE sensor_observation_outbox;"
    "COMMIT;";

Error dbError(sqlite3* db) { return Error::New(db ? sqlite3_errmsg(db) : "sensor outbox closed"); }

// Runs one or more statements and stops at the first that fails. A transaction opened by the same
// text may then still be open, and ending it is the caller's job. The error is built before msg is
// freed, since SQLite owns that buffer.
Result<void> exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = Error::New(msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return e;
  }
  return {};
}

// A prepared statement, reset after each use.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  // Call this once per object: a second call would overwrite s_ and lose the first statement
  // without finalizing it. The persistent flag tells SQLite that the statement will be kept and
  // reused for long.
  Result<void> Prepare(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) != SQLITE_OK) {
      return dbError(db);
    }
    return {};
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// The length is passed, so the text needs no terminator. SQLITE_TRANSIENT makes SQLite copy the
// bytes during the call, so v may go away before the statement runs.
void bindText(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// An empty payload is a zero-length blob, not NULL (the column is NOT NULL).
void bindBlob(sqlite3_stmt* s, int i, ByteView v) {
  if (v.empty()) {
    sqlite3_bind_zeroblob(s, i, 0);
  } else {
    sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
}

// Runs a statement that returns no rows, then resets it.
Result<void> run(sqlite3* db, sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  Result<void> r;
  // The error text is taken before the reset and any later call on this connection can replace it.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) r = dbError(db);
  sqlite3_reset(s);
  // A reset alone keeps the bound values. Clearing them frees SQLite's copy of the last payload
  // and keeps an old value from slipping into the next use.
  sqlite3_clear_bindings(s);
  return r;
}

}  // namespace

// All these statements belong to one connection and are finalized together when st_ is reset.
struct sensorOutbox::stmts {
  Stmt insert, mark, markNull, unforward, unforwardBetween, page, maxRowID, count, pruneAge,
      pruneForwarded, pruneAny, inFlightSet, inFlightGet, inFlightClear, begin, commit, rollback;
};

// Takes over db, which Close later releases. The clock is held by reference and must outlive the
// outbox.
sensorOutbox::sensorOutbox(sqlite3* db, const Clock& clock)
    : db_(db), clock_(clock), st_(std::make_unique<stmts>()) {}

sensorOutbox::~sensorOutbox() { Close(); }

void sensorOutbox::Close() {
  // Statements go before the connection: sqlite3_close_v2 keeps a connection with open statements
  // alive, and with it the file. The null db_ set below is what makes later calls answer "sensor
  // outbox closed".
  st_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Preparing checks table and column names, so the schema must exist by now. The first statement
// that fails ends the loop.
Result<void> sensorOutbox::prepare() {
  struct Item {
    Stmt& s;
    const char* sql;
  };
  // The page query compares pairs, created_at first and rowid on a tie: after cursor (100, 7) the
  // row (100, 8) follows, while (100, 7) is not offered again. The in-flight upsert replaces
  // server_seen_at but keeps the larger marked_until, so a clock that steps back from 500 to 480
  // leaves 500 and the rows marked at 500 stay covered.
  const Item items[] = {
      {st_->insert,
       "INSERT INTO outbox (id, kind, payload, captured_at, created_at, forwarded_at) "
       "VALUES (?, ?, ?, ?, ?, NULL) ON CONFLICT(id) DO NOTHING"},
      {st_->mark, "UPDATE outbox SET forwarded_at = ? WHERE id = ?"},
      {st_->markNull, "UPDATE outbox SET forwarded_at = ? WHERE id = ? AND forwarded_at IS NULL"},
      {st_->unforward, "UPDATE outbox SET forwarded_at = NULL WHERE forwarded_at >= ?"},
      {st_->unforwardBetween,
       "UPDATE outbox SET forwarded_at = NULL WHERE forwarded_at >= ? AND forwarded_at <= ?"},
      {st_->page,
       "SELECT id, kind, payload, created_at, rowid FROM outbox "
       "WHERE (forwarded_at IS NULL OR forwarded_at >= ?) AND (created_at, rowid) > (?, ?) "
       "AND (created_at, rowid) <= (?, ?) AND rowid <= ? ORDER BY created_at, rowid LIMIT ?"},
      {st_->maxRowID, "SELECT coalesce(max(rowid), 0) FROM outbox"},
      {st_->count, "SELECT count(*) FROM outbox"},
      {st_->pruneAge,
       "DELETE FROM outbox WHERE id IN (SELECT id FROM outbox WHERE forwarded_at IS NOT NULL "
       "AND created_at < ? LIMIT ?)"},
      {st_->pruneForwarded,
       "DELETE FROM outbox WHERE id IN (SELECT id FROM outbox WHERE forwarded_at IS NOT NULL "
       "ORDER BY created_at, rowid LIMIT ?)"},
      {st_->pruneAny,
       "DELETE FROM outbox WHERE id IN (SELECT id FROM outbox ORDER BY created_at, rowid LIMIT ?)"},
      {st_->inFlightSet,
       "INSERT INTO outbox_in_flight (id, server_seen_at, marked_until) VALUES (1, ?, ?) "
       "ON CONFLICT(id) DO UPDATE SET server_seen_at = excluded.server_seen_at, "
       "marked_until = max(marked_until, excluded.marked_until)"},
      {st_->inFlightGet, "SELECT server_seen_at, marked_until FROM outbox_in_flight WHERE id = 1"},
      {st_->inFlightClear, "DELETE FROM outbox_in_flight"},
      {st_->begin, "BEGIN IMMEDIATE"},
      {st_->commit, "COMMIT"},
      {st_->rollback, "ROLLBACK"},
  };
  for (const auto& it : items) {
    if (auto r = it.s.Prepare(db_, it.sql); !r) return r;
  }
  return {};
}

namespace {

// The outbox holds the user's sensor data: the file and its -wal and -shm companions are the
// user's alone. SQLite gives the companions the database file's mode on POSIX systems but the
// folder's inherited ACL on Windows, so they are made here first, for the user alone, once the
// database has pages (SQLite deletes a -wal beside an empty database and makes it anew). A
// failure is left for the open to report.
bool hasPages(const std::string& path) { return QFileInfo(QString::fromStdString(path)).size() > 0; }

void makeOwnerOnly(const std::string& path) {
  if (!QFileInfo::exists(QString::fromStdString(path))) (void)CreatePrivateFile(path);
  // Measured after the creation above, so a file made just now counts as empty and its companions
  // are not made yet. Companions that exist are restricted either way.
  const bool pages = hasPages(path);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string p = path + suffix;
    if (QFileInfo::exists(QString::fromStdString(p))) {
      (void)RestrictToUser(p);
    } else if (*suffix != '\0' && pages) {
      (void)CreatePrivateFile(p);
    }
  }
}

}  // namespace

Result<SensorOutboxPtr> openSensorOutbox(const std::string& path, const Clock& clock) {
  // SQLite's in-memory database has no files to protect (and none to reopen).
  const bool inMemory = path == ":memory:";
  // Must be read before SQLite opens the file, because the schema below gives it pages and the
  // answer would be lost.
  const bool fresh = !inMemory && !hasPages(path);
  if (!inMemory) makeOwnerOnly(path);
  sqlite3* db = nullptr;
  // A plain path: the library may be built to read "file:..." names as URIs with options.
  std::string name = path;
  // The check ignores case: "File:a.db" becomes "./File:a.db", a plain relative path to the same
  // file.
  if (name.size() >= 5 && sqlite3_strnicmp(name.c_str(), "file:", 5) == 0) name = "./" + name;
  const int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a connection, which holds the message and has to be
    // closed. Without one, the text comes from the result code.
    Error e = Error::New(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)).Wrap("sensor outbox open");
    sqlite3_close_v2(db);
    return e;
  }
  // From here the box owns db, so each early return below closes it.
  SensorOutboxPtr box(new sensorOutbox(db, clock));
  // Set before the first statements, since the switch to WAL and the schema may have to wait for
  // another connection's lock.
  sqlite3_busy_timeout(db, 5000);
  if (auto r = exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !r) {
    return r.error().Wrap("sensor outbox open");
  }
  if (auto r = exec(db, kSchema); !r) return r.error().Wrap("sensor outbox schema");
  if (auto r = exec(db, kInFlightSchema); !r) return r.error().Wrap("sensor outbox schema");
  std::int64_t legacyTables = 0;
  {
    Stmt legacy;  // finished before the move: a running read would hold the table
    if (auto r = legacy.Prepare(db, kLegacyCount); !r) {
      return r.error().Wrap("sensor outbox legacy migrate");
    }
    if (sqlite3_step(legacy.get()) != SQLITE_ROW) {
      return dbError(db).Wrap("sensor outbox legacy migrate");
    }
    legacyTables = sqlite3_column_int64(legacy.get(), 0);
  }
  if (legacyTables > 0) {
    if (auto r = exec(db, kLegacyMove); !r) {
      // Autocommit is off only while a transaction is open. If BEGIN itself failed, or SQLite has
      // already rolled back, there is nothing to undo.
      if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return r.error().Wrap("sensor outbox legacy migrate");
    }
  }
  if (auto r = box->prepare(); !r) return r.error().Wrap("sensor outbox schema");
  if (fresh) {
    // SQLite made this new database's first -wal and -shm itself; closed, they go, and the
    // database has its pages: opened again, it finds them made for the user alone.
    box->Close();
    // Without this check a file that stayed empty would count as fresh again in the call below,
    // and the calls would never end. With pages present, the second call takes the ordinary path.
    if (!hasPages(path)) return Error::New("the new database has no pages").Wrap("sensor outbox open");
    return openSensorOutbox(path, clock);
  }
  return box;
}

// Runs fn between BEGIN IMMEDIATE, which takes the write lock at once, and COMMIT. An error from
// fn or from the commit rolls everything back, and the first error is the one returned. SQLite
// refuses a BEGIN inside a transaction, so fn must not call another method that uses
// inTransaction.
template <typename Fn>
Result<void> sensorOutbox::inTransaction(Fn&& fn) {
  if (!db_) return dbError(nullptr);
  if (auto r = run(db_, st_->begin.get()); !r) return r;
  Result<void> r = fn();
  if (r) r = run(db_, st_->commit.get());
  if (!r) (void)run(db_, st_->rollback.get());
  return r;
}

// created_at comes from the clock here, and replay order and the age rule go by it. capturedAt is
// only stored. For a known id the first payload stays.
Result<void> sensorOutbox::Buffer(const std::string& id, const std::string& kind,
                                  ByteView payload, std::int64_t capturedAt) {
  if (!db_) return dbError(nullptr);
  sqlite3_stmt* s = st_->insert.get();
  bindText(s, 1, id);
  bindText(s, 2, kind);
  bindBlob(s, 3, payload);
  sqlite3_bind_int64(s, 4, capturedAt);
  sqlite3_bind_int64(s, 5, now());
  return run(db_, s);
}

Result<void> sensorOutbox::BufferAll(std::span<const outboxRecord> records) {
  return inTransaction([&]() -> Result<void> {
    for (const auto& rec : records) {
      if (auto r = Buffer(rec.ID, rec.Kind, rec.Payload, rec.CapturedAt); !r) return r;
    }
    return {};
  });
}

// An id that isn't in the table updates no row and still succeeds.
Result<void> sensorOutbox::MarkForwarded(const std::string& id) {
  if (!db_) return dbError(nullptr);
  sqlite3_stmt* s = st_->mark.get();
  sqlite3_bind_int64(s, 1, now());
  bindText(s, 2, id);
  return run(db_, s);
}

Result<void> sensorOutbox::MarkForwardedAll(std::span<const std::string> ids) {
  return inTransaction([&]() -> Result<void> {
    for (const auto& id : ids) {
      if (auto r = MarkForwarded(id); !r) return r;
    }
    return {};
  });
}

// An id that is already marked or missing is passed over without an error. Outside a transaction
// each update would commit alone, and a failure midway would leave part of ids marked.
Result<void> sensorOutbox::markUnmarked(std::span<const std::string> ids, std::int64_t t) {
  sqlite3_stmt* s = st_->markNull.get();
  for (const auto& id : ids) {
    sqlite3_bind_int64(s, 1, t);
    bindText(s, 2, id);
    if (auto r = run(db_, s); !r) return r;
  }
  return {};
}

Result<std::int64_t> sensorOutbox::unforwardAndClearNote(sqlite3_stmt* unforward) {
  if (auto r = run(db_, unforward); !r) return r.error();
  // Read before the next statement: the DELETE below would replace this count with its own.
  const std::int64_t changed = sqlite3_changes64(db_);
  if (auto r = run(db_, st_->inFlightClear.get()); !r) return r.error();
  return changed;
}

Result<void> sensorOutbox::MarkReplayedAll(std::span<const std::string> ids) {
  return inTransaction([&]() -> Result<void> { return markUnmarked(ids, now()); });
}

Result<void> sensorOutbox::MarkSentAll(std::span<const std::string> ids,
                                       std::int64_t serverSeenNanos) {
  return inTransaction([&]() -> Result<void> {
    // One reading serves both the marks and the note, so the note's marked_until reaches at least
    // to these rows.
    const std::int64_t t = now();
    if (auto r = markUnmarked(ids, t); !r) return r;
    sqlite3_stmt* s = st_->inFlightSet.get();
    sqlite3_bind_int64(s, 1, serverSeenNanos);
    sqlite3_bind_int64(s, 2, t);
    return run(db_, s);
  });
}

Result<std::int64_t> sensorOutbox::SettleSince(std::int64_t sinceNanos) {
  // Set inside the transaction but returned only after the commit succeeds, so a rolled-back
  // change is never reported.
  std::int64_t changed = 0;
  auto r = inTransaction([&]() -> Result<void> {
    sqlite3_stmt* s = st_->unforward.get();
    sqlite3_bind_int64(s, 1, sinceNanos);
    auto n = unforwardAndClearNote(s);
    if (!n) return n.error();
    changed = *n;
    return {};
  });
  if (!r) return r.error();
  return changed;
}

Result<std::int64_t> sensorOutbox::SettleLeftInFlight(std::int64_t marginNanos) {
  std::int64_t changed = 0;
  auto r = inTransaction([&]() -> Result<void> {
    sqlite3_stmt* g = st_->inFlightGet.get();
    const int rc = sqlite3_step(g);
    if (rc != SQLITE_ROW) {
      Result<void> out;
      if (rc != SQLITE_DONE) out = dbError(db_);
      sqlite3_reset(g);
      return out;  // nothing left in flight
    }
    const std::int64_t seen = sqlite3_column_int64(g, 0);
    const std::int64_t until = sqlite3_column_int64(g, 1);
    sqlite3_reset(g);
    sqlite3_stmt* s = st_->unforwardBetween.get();
    // Both ends are included. With the server last seen at 1000, a margin of 50 and a last marking
    // at 1200, rows marked from 950 to 1200 become NULL, and one marked at 1201 keeps its time.
    sqlite3_bind_int64(s, 1, seen - marginNanos);
    sqlite3_bind_int64(s, 2, until);
    auto n = unforwardAndClearNote(s);
    if (!n) return n.error();
    changed = *n;
    return {};
  });
  if (!r) return r.error();
  return changed;
}

// Leaves the in-flight note alone, unlike SettleSince.
Result<std::int64_t> sensorOutbox::UnforwardSince(std::int64_t sinceNanos) {
  if (!db_) return dbError(nullptr);
  sqlite3_stmt* s = st_->unforward.get();
  sqlite3_bind_int64(s, 1, sinceNanos);
  if (auto r = run(db_, s); !r) return r.error();
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Result<std::vector<replayRow>> sensorOutbox::PendingReplayPage(std::int64_t sinceNanos,
                                                               replayCursor after, int limit,
                                                               std::int64_t maxRowID,
                                                               replayCursor upTo) {
  if (!db_) return dbError(nullptr);
  sqlite3_stmt* s = st_->page.get();
  sqlite3_bind_int64(s, 1, sinceNanos);
  sqlite3_bind_int64(s, 2, after.CreatedAt);
  sqlite3_bind_int64(s, 3, after.RowID);
  sqlite3_bind_int64(s, 4, upTo.CreatedAt);
  sqlite3_bind_int64(s, 5, upTo.RowID);
  sqlite3_bind_int64(s, 6, maxRowID);
  sqlite3_bind_int(s, 7, limit);
  std::vector<replayRow> rows;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    replayRow row;
    row.ID.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                  static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    row.Kind.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                    static_cast<std::size_t>(sqlite3_column_bytes(s, 1)));
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 2));
    // For an empty blob SQLite gives a null pointer and length 0, which makes an empty range here.
    row.Payload.assign(p, p + sqlite3_column_bytes(s, 2));
    row.CreatedAt = sqlite3_column_int64(s, 3);
    row.RowID = sqlite3_column_int64(s, 4);
    rows.push_back(std::move(row));
  }
  Result<std::vector<replayRow>> out = std::move(rows);
  // A failure partway drops the rows read so far: the caller gets a full page or an error.
  if (rc != SQLITE_DONE) out = dbError(db_);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return out;
}

Result<std::vector<replayRow>> sensorOutbox::PendingReplay(std::chrono::nanoseconds window) {
  const std::int64_t since = now() - window.count();
  std::vector<replayRow> all;
  replayCursor cur;
  // The default cursor lies before every row. The loop ends on an empty page, not a short one:
  // 2000 rows take pages of 1024, 976 and 0.
  for (;;) {
    auto page = PendingReplayPage(since, cur, 1024);
    if (!page) return page.error();
    if (page->empty()) return all;
    cur = {page->back().CreatedAt, page->back().RowID};
    for (auto& r : *page) all.push_back(std::move(r));
  }
}

namespace {

// The one integer a single-row statement (a count, a maximum) answers.
Result<std::int64_t> stepInteger(sqlite3* db, sqlite3_stmt* s) {
  Result<std::int64_t> out = std::int64_t{0};
  // An aggregate without GROUP BY gives one row even on an empty table, so anything else is an
  // error.
  if (sqlite3_step(s) == SQLITE_ROW) {
    out = sqlite3_column_int64(s, 0);
  } else {
    out = dbError(db);
  }
  sqlite3_reset(s);
  return out;
}

}  // namespace

Result<std::int64_t> sensorOutbox::MaxRowID() {
  if (!db_) return dbError(nullptr);
  return stepInteger(db_, st_->maxRowID.get());
}

Result<std::int64_t> sensorOutbox::Count() {
  if (!db_) return dbError(nullptr);
  return stepInteger(db_, st_->count.get());
}

Result<std::int64_t> sensorOutbox::overBy(std::int64_t maxRows) {
  if (maxRows <= 0) return std::int64_t{0};
  auto n = Count();
  if (!n) return n.error();
  return *n > maxRows ? *n - maxRows : 0;
}

// s is one of the prune statements whose only parameter is its LIMIT. n must not be negative,
// because SQLite reads a negative LIMIT as no limit.
Result<std::int64_t> sensorOutbox::deleteOldest(sqlite3_stmt* s, std::int64_t n) {
  sqlite3_bind_int64(s, 1, n);
  if (auto r = run(db_, s); !r) return r.error();
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

// Rules run in order: age, forwarded rows over the cap, then any row over it. With 1200 rows, a
// cap of 1000, a chunk of 100 and 30 forwarded rows too young for the age rule, the first call
// deletes those 30 and 100 others and leaves done false. The second deletes the last 70 and sets
// it.
Result<pruneResult> sensorOutbox::PruneChunk(std::chrono::nanoseconds maxAge,
                                             std::int64_t maxRows, std::int64_t chunk,
                                             bool& done) {
  if (!db_) return dbError(nullptr);
  done = false;
  pruneResult res;
  sqlite3_stmt* age = st_->pruneAge.get();
  sqlite3_bind_int64(age, 1, now() - maxAge.count());
  sqlite3_bind_int64(age, 2, chunk);
  if (auto r = run(db_, age); !r) return r.error();
  res.Forwarded = sqlite3_changes64(db_);
  if (res.Forwarded >= chunk) return res;  // more old rows may be left
  auto over = overBy(maxRows);
  if (!over) return over.error();
  if (*over > 0) {
    auto n = deleteOldest(st_->pruneForwarded.get(), std::min(*over, chunk));
    if (!n) return n.error();
    res.Forwarded += *n;
    if (*n >= chunk && *over > chunk) return res;
    over = overBy(maxRows);
    if (!over) return over.error();
    // Still over the cap here means the forwarded rows ran out, so what goes now was never
    // forwarded.
    if (*over > 0) {
      auto m = deleteOldest(st_->pruneAny.get(), std::min(*over, chunk));
      if (!m) return m.error();
      res.Unforwarded = *m;
      if (*over > chunk) return res;
    }
  }
  done = true;
  return res;
}

Result<pruneResult> sensorOutbox::Prune(std::chrono::nanoseconds maxAge, std::int64_t maxRows) {
  pruneResult total;
  for (bool done = false; !done;) {
    // No count reaches this chunk size, so the first round finishes the work.
    auto r = PruneChunk(maxAge, maxRows, INT64_MAX, done);
    if (!r) return r.error();
    total.Forwarded += r->Forwarded;
    total.Unforwarded += r->Unforwarded;
  }
  return total;
}

}  // namespace quibo::proxyrun
