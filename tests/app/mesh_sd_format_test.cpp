// The SD-card import card's texts, its capture reader and its cloud clients, without widgets.
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "quibo-gui/mesh/sd_import.h"
#include "quibo-gui/mesh/sd_panel.h"
#include "support/sd_captures.h"

namespace quibo::gui {
namespace {

using namespace std::chrono_literals;
using testsupport::SDCaptureBytes;
using testsupport::SDCaptureSpec;

// The sign must stay out of the digit grouping: -999 has three digits and gets no comma, while
// -100000 splits as -100,000. INT64_MIN has no positive counterpart in 64 bits, so a formatter
// that simply negates its argument overflows on that row.
TEST(MeshSDFormat, CommaInt) {
  const struct {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {1001, "1,001"},
      {123456, "123,456"},
      {1234567, "1,234,567"},
      {-1234, "-1,234"},
      {-999, "-999"},
      {-100000, "-100,000"},
      {INT64_MAX, "9,223,372,036,854,775,807"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : cases) EXPECT_EQ(commaInt(c.n), c.want) << c.n;
}

// Zero and negative spans give a dash, whereas a positive one gives at least "0s". Seconds are
// padded to two digits only in the minutes form: 125 s is 2m 05s, but 3725 s = 3600 + 2*60 + 5 is
// 1h 2m 5s. Hours are the largest unit, so 100 h does not turn into days.
TEST(MeshSDFormat, HumanDuration) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "\u2014"},
      {-5s, "\u2014"},
      {1ns, "0s"},  // positive, under a second: the fraction is dropped
      {999ms, "0s"},
      {9s, "9s"},
      {59s, "59s"},
      {60s, "1m 00s"},
      {125s, "2m 05s"},
      {3599s, "59m 59s"},
      {3600s, "1h 0m 0s"},
      {3725s, "1h 2m 5s"},
      {3725s + 900ms, "1h 2m 5s"},
      {100h + 1s, "100h 0m 1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanDuration(c.d), c.want) << c.d.count();
}

// Below 1024 the count is printed whole, and from there on with one decimal: 56020 / 1024 =
// 54.707, shown as 54.7 KB. The unit is fixed before rounding, which is why 1048575 bytes
// (1023.999 KB) reads 1024.0 KB and not 1.0 MB.
TEST(MeshSDFormat, HumanBytes) {
  const struct {
    std::int64_t b;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {56020, "54.7 KB"},
      // The largest unit that leaves a quotient below 1024, before rounding.
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {std::int64_t{1} << 30, "1.0 GB"},
      {(std::int64_t{1} << 30) + 1, "1.0 GB"},
      {std::int64_t{3} << 39, "1.5 TB"},
      // T is the last unit.
      {std::int64_t{2048} << 40, "2048.0 TB"},
      {-5, "-5 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.b), c.want) << c.b;
}

// Both separators count whatever the platform running the test, even mixed in one path. A path
// that ends in a separator yields an empty name, not the last directory.
TEST(MeshSDFormat, BaseName) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/media/card/LOG0001.BIN", "LOG0001.BIN"},
      {"LOG0001.BIN", "LOG0001.BIN"},
      {"C:\\Users\\dana\\LOG0002.BIN", "LOG0002.BIN"},
      {"D:/mixed\\dirs/LOG0003.BIN", "LOG0003.BIN"},
      {"/media/card/", ""},
      {"", ""},
      {"/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(baseName(c.path), c.want) << c.path;
}

TEST(MeshSDFormat, PreviewAndResultLines) {
  EXPECT_EQ(sdTruncatedText(1000, 1001),
            "\u26a0 Truncated tail \u2014 power cut mid-write at record 1,000 of ~1,001. Recovered "
            "the records up to the cut; the tail past it is unrecoverable.");
  // The initialisers run asset ID, records, imported, skipped, truncated. In the second row 12345
  // = 345 + 12000; the text shows the two parts and leaves out the total.
  const struct {
    serverapi::SDImportResult r;
    const char* want;
  } cases[] = {
      {{"a", 1000, 1000, 0, false},
       "Uploaded \u2713 \u2014 1,000 imported, 0 already present. Reconciled the SD tier against "
       "live LoRa data."},
      {{"a", 12345, 345, 12000, true},
       "Uploaded \u2713 \u2014 345 imported, 12,000 already present (truncated tail). Reconciled "
       "the SD tier against live LoRa data."},
  };
  for (const auto& c : cases) EXPECT_EQ(sdUploadedText(c.r), c.want);
}

// A label that occurs more than once gets the ID on each of its entries, the first included; a
// unique one stands alone and an empty one is replaced by the ID. Entries keep the order of the
// assets, so an index in the list is also an index into the assets.
TEST(MeshSDFormat, RepeatedLabelsShowTheirID) {
  const std::vector<serverapi::AssetBrief> assets = {
      {"ast-1", "Beacon", "sensor"}, {"ast-2", "Tower", "sensor"}, {"ast-3", "Beacon", "sensor"},
      {"ast-4", "", "sensor"},
  };
  EXPECT_EQ(sdAssetEntries(assets),
            (std::vector<std::string>{"Beacon (ast-1)", "Tower", "Beacon (ast-3)", "ast-4"}));
  EXPECT_TRUE(sdAssetEntries({}).empty());
}

TEST(MeshSDClients, UploadDeadlineIsTheOnlyLimit) {
  cliconfig::Tokens t;
  t.AccessToken = "tok";
  std::optional<serverapi::Client> c = sdImportPanel::serverClient("http://127.0.0.1:9/api//", t);
  ASSERT_TRUE(c.has_value());
  // Both trailing slashes are dropped while the path before them stays, so a request path can be
  // appended without doubling the slash.
  EXPECT_EQ(c->BaseURL, "http://127.0.0.1:9/api");
  EXPECT_EQ(c->AccessToken, "tok");
  ASSERT_TRUE(c->HTTPClient.has_value());
  EXPECT_EQ(c->HTTPClient->Timeout, serverapi::kRequestTimeout);
  // The transport's own 30 s would end any upload longer than that, well inside its deadline.
  const serverapi::Client up = sdImportPanel::uploadClient(*c);
  ASSERT_TRUE(up.HTTPClient.has_value());
  EXPECT_EQ(up.HTTPClient->Timeout, kSDUploadTimeout);
  EXPECT_EQ(kSDUploadTimeout, 60s);
  EXPECT_EQ(up.BaseURL, c->BaseURL);
  EXPECT_EQ(up.AccessToken, c->AccessToken);
}

TEST(MeshSDClients, NoClientWithoutTokenOrServer) {
  cliconfig::Tokens none, some;
  some.AccessToken = "tok";
  EXPECT_FALSE(sdImportPanel::serverClient("http://x", none).has_value());
  EXPECT_FALSE(sdImportPanel::serverClient("", some).has_value());
  EXPECT_TRUE(sdImportPanel::serverClient("http://x", some).has_value());
}

struct MeshSDRead : ::testing::Test {
  QTemporaryDir dir;
  // Returning destroys the QFile, which flushes and closes it, so the reader finds the complete
  // file. The open is checked with EXPECT because ASSERT cannot be used in a function that returns
  // a value.
  QString write(const char* name, const QByteArray& bytes) {
    const QString p = dir.path() + "/" + name;
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return p;
  }
};

TEST_F(MeshSDRead, WholeFileKeptAndSummarised) {
  SDCaptureSpec spec;
  spec.strayBytes = 20;
  const QByteArray bytes = SDCaptureBytes(spec);
  // Starts at -1 so that a count the reader did not set can't pass for zero bytes read.
  std::int64_t read = -1;
  Result<SDCapture> c = readSDCapture(write("LOG0007.BIN", bytes).toStdString(), Scope::NewRoot(),
                                      kSDMaxFileBytes, &read);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->raw, bytes);
  EXPECT_EQ(read, 56020);
  EXPECT_EQ(c->preview.File, "LOG0007.BIN");
  // A record takes 56 bytes: 56020 = 1000 * 56 + 20. The 20 stray bytes are no whole record, yet
  // they raise the expected count to 1001 and mark the capture truncated.
  EXPECT_EQ(c->preview.Records, 1000);
  EXPECT_EQ(c->preview.ExpectedRecords, 1001);
  EXPECT_TRUE(c->preview.Truncated);
  EXPECT_EQ(c->preview.SizeBytes, 56020);
  // The span runs from the first record to the last, so 1000 records one second apart cover 999 s.
  EXPECT_EQ(c->preview.Span, 999s);
}

// 55 bytes fall one short of a single record, so nothing decodes and the message is that of an
// empty file. The 57-byte file exceeds its cap of 56 and is refused for its size.
TEST_F(MeshSDRead, Refusals) {
  const struct {
    const char* name;
    QByteArray bytes;
    std::int64_t cap;
    std::string want;
  } cases[] = {
      {"empty.bin", QByteArray(), kSDMaxFileBytes,
       "no records decoded \u2014 empty or not a /LOGNNNN.BIN capture"},
      {"short.bin", QByteArray(55, 'x'), kSDMaxFileBytes,
       "no records decoded \u2014 empty or not a /LOGNNNN.BIN capture"},
      {"big.bin", QByteArray(57, 'x'), 56, "big.bin is too large to import (57 bytes; at most 56 B)"},
  };
  for (const auto& c : cases) {
    Result<SDCapture> r = readSDCapture(write(c.name, c.bytes).toStdString(), Scope::NewRoot(), c.cap);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  Result<SDCapture> missing = readSDCapture((dir.path() + "/none.bin").toStdString(), nullptr);
  ASSERT_FALSE(missing);
  // Only the start of the message is compared, since the system's reason after the path differs
  // between platforms.
  EXPECT_EQ(missing.error().Message().rfind("open " + (dir.path() + "/none.bin").toStdString() + ": ", 0), 0u)
      << missing.error().Message();
  // A file exactly at the cap is read.
  EXPECT_TRUE(readSDCapture(write("cap.bin", SDCaptureBytes({2, 5, 1, 0})).toStdString(), nullptr, 112));
}

TEST_F(MeshSDRead, SparseFileAboveTheCapIsRefusedUnread) {
  const QString p = dir.path() + "/LOG9999.BIN";
  {
    // The inner block closes the file before it is read.
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // A hole: nothing is written, yet the file is just over a gibibyte.
    ASSERT_TRUE(f.resize(kSDMaxFileBytes + 1));
  }
  std::int64_t read = -1;
  Result<SDCapture> r = readSDCapture(p.toStdString(), Scope::NewRoot(), kSDMaxFileBytes, &read);
  ASSERT_FALSE(r);
  // The size is spelled out in bytes because in rounded units it would read 1.0 GB, the same as
  // the limit.
  EXPECT_EQ(r.error().Message(),
            "LOG9999.BIN is too large to import (1,073,741,825 bytes; at most 1.0 GB)");
  // Zero, not -1: the reader did set the count, and the size alone led to the refusal.
  EXPECT_EQ(read, 0);
}

TEST_F(MeshSDRead, ACancelledReadStops) {
  ScopePtr stop = Scope::NewRoot();
  stop->Cancel();
  Result<SDCapture> r = readSDCapture(write("LOG0001.BIN", SDCaptureBytes({})).toStdString(), stop);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("canceled"), std::string::npos);
}

}  // namespace
}  // namespace quibo::gui
