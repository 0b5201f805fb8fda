/*
 * Checks the one-line text form of a log record: FormatRecord is compared directly with a table,
 * then Slog is run with a CaptureSink in place to see what one call emits.
 */
#include "clilog/slog.h"

#include <gtest/gtest.h>

#include "clilog/clilog.h"

namespace quibo::clilog {
namespace {

TEST(Slog, LineFormTable) {
  struct Case {
    Level level;
    std::string msg;
    std::string key, value;
    std::string want;
  };
  // A value stays bare when, like the path, it has no space, equals sign, quote or newline; the
  // rows with those, and the empty one, expect quotes, with inner quotes and newlines escaped.
  const Case cases[] = {
      {Level::Info, "sensor store-and-forward enabled", "outbox", "/tmp/a.db",
       "INFO sensor store-and-forward enabled outbox=/tmp/a.db"},
      {Level::Warn, "w", "err", "disk I/O error", "WARN w err=\"disk I/O error\""},
      {Level::Error, "e", "path", "", "ERROR e path=\"\""},
      {Level::Debug, "d", "k", "a=b", "DEBUG d k=\"a=b\""},
      {Level::Warn, "w", "k", "say \"hi\"\nbye", "WARN w k=\"say \\\"hi\\\"\\nbye\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRecord(c.level, c.msg, {{c.key, c.value}}), c.want);
  }
}

TEST(Slog, OneLinePerCallWithTypedAttributes) {
  CaptureSink log;
  Slog(Level::Warn, "dropped", {{"dropped_unforwarded", std::int64_t{3}},
                                {"forwarded_pruned", std::uint64_t{0}},
                                {"err", Error::New("boom")}});
  const auto m = log.Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], "WARN dropped dropped_unforwarded=3 forwarded_pruned=0 err=boom");
}

}  // namespace
}  // namespace quibo::clilog
