#pragma once

// The sensor outbox: one SQLite file that keeps every sensor record the relay accepts until the
// server has it, offers recent and undelivered records again after each registration, and stays
// within an age and a row limit. It knows nothing of the payloads.
//
// One connection, used from one thread (the engine's). Every operation returns SQLite's error
// text; the store never retries and never logs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quibo::proxyrun {

// One record to keep.
struct outboxRecord {
  std::string ID;
  std::string Kind;  // "observation" or "location"
  Bytes Payload;     // the JSON as it is sent
  std::int64_t CapturedAt = 0;  // the record's own time, Unix nanoseconds
};

// One row offered for replay, with where it stands in replay order (created_at, rowid).
struct replayRow {
  std::string ID;
  std::string Kind;
  Bytes Payload;
  std::int64_t CreatedAt = 0;
  std::int64_t RowID = 0;
};

// Where a paged replay stands: rows after this one in replay order come next.
struct replayCursor {
  std::int64_t CreatedAt = INT64_MIN;
  std::int64_t RowID = INT64_MIN;
  bool operator==(const replayCursor&) const = default;
};
// The end of replay order: every row is at or before it.
inline constexpr replayCursor kReplayEnd{INT64_MAX, INT64_MAX};

struct pruneResult {
  std::int64_t Forwarded = 0;    // forwarded rows deleted (age rule and cap)
  std::int64_t Unforwarded = 0;  // never-forwarded rows deleted at the cap
};

class sensorOutbox {
 public:
  ~sensorOutbox();
  sensorOutbox(const sensorOutbox&) = delete;
  sensorOutbox& operator=(const sensorOutbox&) = delete;

  // Inserts one row with forwarded_at NULL and created_at now. An id that is there already
  // changes nothing and is no error.
  Result<void> Buffer(const std::string& id, const std::string& kind, ByteView payload,
                      std::int64_t capturedAt);
  // The same for many records in one transaction (all or none).
  Result<void> BufferAll(std::span<const outboxRecord> records);
  // Sets forwarded_at to now (a first send; marking again moves it forward).
  Result<void> MarkForwarded(const std::string& id);
  // The same for many ids in one transaction.
  Result<void> MarkForwardedAll(std::span<const std::string> ids);
  // Sets forwarded_at to now only where it is NULL: a replayed row that was delivered before
  // keeps its first delivery time, so it leaves the replay window on schedule.
  Result<void> MarkReplayedAll(std::span<const std::string> ids);
  // Every row forwarded at or after sinceNanos counts as never forwarded again (the server may
  // never have had it); returns how many rows changed.
  Result<std::int64_t> UnforwardSince(std::int64_t sinceNanos);
  // MarkReplayedAll, and in the same transaction a note that rows are in flight: the server was
  // last heard from at serverSeenNanos. Until it is settled the note outlives the process, so a
  // relay killed meanwhile leaves the next one what SettleLeftInFlight needs.
  Result<void> MarkSentAll(std::span<const std::string> ids, std::int64_t serverSeenNanos);
  // A connection's end: UnforwardSince and the note's removal, in one transaction.
  Result<std::int64_t> SettleSince(std::int64_t sinceNanos);
  // A note left by a connection that never settled (its relay was killed): every row marked from
  // marginNanos before the server was last heard from up to the note's last marking counts as
  // never forwarded again, and the note goes, in one transaction. Returns how many rows changed
  // (0 without a note).
  Result<std::int64_t> SettleLeftInFlight(std::int64_t marginNanos);
  // Up to limit rows after the cursor and at or before upTo, in replay order, that were never
  // forwarded or were forwarded at or after sinceNanos; only rows with a rowid up to maxRowID.
  Result<std::vector<replayRow>> PendingReplayPage(std::int64_t sinceNanos, replayCursor after,
                                                   int limit,
                                                   std::int64_t maxRowID = INT64_MAX,
                                                   replayCursor upTo = kReplayEnd);
  // The highest rowid now (0 when empty): rows written later have higher ones.
  Result<std::int64_t> MaxRowID();
  // Every row that was never forwarded or was forwarded within the window, oldest first.
  Result<std::vector<replayRow>> PendingReplay(std::chrono::nanoseconds window);
  // Age rule on forwarded rows (age counted from created_at), then the row cap: forwarded rows
  // first, oldest first, then any. maxRows <= 0: no cap.
  Result<pruneResult> Prune(std::chrono::nanoseconds maxAge, std::int64_t maxRows);
  // One bounded step of the same: deletes at most chunk rows per rule; done is set once nothing
  // is left to delete. A loop of these between other work keeps the engine responsive.
  Result<pruneResult> PruneChunk(std::chrono::nanoseconds maxAge, std::int64_t maxRows,
                                 std::int64_t chunk, bool& done);
  // Rows above maxRows (0 when maxRows <= 0).
  Result<std::int64_t> overBy(std::int64_t maxRows);
  Result<std::int64_t> Count();
  // Closes the handle; later calls fail. Safe to repeat.
  void Close();

  std::int64_t now() const { return clock_.WallNanos(); }

 private:
  friend Result<std::unique_ptr<sensorOutbox>> openSensorOutbox(const std::string& path,
                                                                const Clock& clock);
  struct stmts;
  sensorOutbox(sqlite3* db, const Clock& clock);
  Result<void> prepare();
  template <typename Fn>
  Result<void> inTransaction(Fn&& fn);
  Result<std::int64_t> deleteOldest(sqlite3_stmt* st, std::int64_t n);
  // Marks each of ids forwarded at t where it is not marked yet; inside a transaction.
  Result<void> markUnmarked(std::span<const std::string> ids, std::int64_t t);
  // Runs a bound unforward statement, then removes the in-flight note; inside a transaction.
  // Returns how many rows the statement changed.
  Result<std::int64_t> unforwardAndClearNote(sqlite3_stmt* unforward);

  sqlite3* db_ = nullptr;
  const Clock& clock_;
  std::unique_ptr<stmts> st_;
};

using SensorOutboxPtr = std::unique_ptr<sensorOutbox>;

// Opens (creating when missing) the file at path: WAL, synchronous NORMAL, 5 s busy timeout;
// creates the table and indexes (and the in-flight note's table); moves a legacy observation
// table over in one transaction.
// Errors: "sensor outbox open: ...", "sensor outbox schema: ...", "sensor outbox legacy migrate:
// ...".
Result<SensorOutboxPtr> openSensorOutbox(const std::string& path, const Clock& clock);

}  // namespace quibo::proxyrun
