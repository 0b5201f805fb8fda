/*
 * Checks the frame layout and its signature. Marshal must give a four-byte header length, a JSON
 * header and then the unchanged image; SignIngest must give the HMAC-SHA256 of timestamp, line
 * feed and body as lowercase hex. One Marshal result is also a body in the signing cases, whose
 * expected digests come from openssl and python3 rather than from constants here.
 */
#include "detectionframe/detectionframe.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <string>
#include <vector>

#include "support/tools.h"

namespace quibo::detectionframe {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// 2006-01-02T15:04:05Z
constexpr std::int64_t kRef = 1'136'214'245;

TEST(Marshal, PrefixesTheHeaderLengthAndKeepsTheImage) {
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x00, 0x00, 0xFF, 0xD9};
  // 300 bytes push the header length past 255, so more than one byte of the length prefix is in
  // use.
  const std::string long_id(300, 'f');
  const struct {
    const char* name;
    Bytes jpeg;
    Meta meta;
    // The expected text follows the Time fields: seconds, nanoseconds, offset in seconds.
    // 123'000'000 ns prints as .123, 0 prints no fraction, 1 ns needs all nine digits, and an
    // offset of -28'800 s turns 15:04:05 into 07:04:05-08:00.
    std::string header;
  } cases[] = {
      {"empty image, empty ids", {}, Meta{Time{kRef, 123'000'000, 0}, "", ""},
       R"({"ts":"2006-01-02T15:04:05.123Z","flight_id":"","feed_id":""})"},
      {"image bytes with zeros", jpeg, Meta{Time{kRef, 0, 0}, "F-17", "cam/0"},
       R"({"ts":"2006-01-02T15:04:05Z","flight_id":"F-17","feed_id":"cam/0"})"},
      {"offset time and a header longer than 255 bytes", jpeg,
       Meta{Time{kRef, 1, -28'800}, long_id, "\"q\""},
       R"({"ts":"2006-01-02T07:04:05.000000001-08:00","flight_id":")" + long_id +
           R"(","feed_id":"\"q\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> body = Marshal(c.jpeg, c.meta);
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    // Must hold before the next lines, whose iterators would pass the end of a shorter body.
    ASSERT_EQ(body->size(), 4 + c.header.size() + c.jpeg.size());
    EXPECT_EQ(GetU32(body->data()), c.header.size());
    EXPECT_EQ(std::string(body->begin() + 4, body->begin() + 4 + c.header.size()), c.header);
    EXPECT_EQ(Bytes(body->begin() + 4 + c.header.size(), body->end()), c.jpeg);
  }
}

TEST(Marshal, ReturnsTheTimeErrorForAYearWithoutText) {
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
  // The first is 10000-01-01T00:00:00Z. The second is 0000-01-01T00:00:00Z, still year 0 in UTC,
  // but its offset of -1 s puts the local time in year -1, so the year must be judged with the
  // offset applied.
  for (const Time& ts : {Time{253'402'300'800, 0, 0}, Time{-62'167'219'200, 0, -1}}) {
    Result<Bytes> body = Marshal(jpeg, Meta{ts, "f", "g"});
    ASSERT_FALSE(body.has_value());
    EXPECT_TRUE(body.error().Is(ErrYearOutOfRange));
    EXPECT_EQ(body.error().Message(), "Time.MarshalJSON: year outside of range [0,9999]");
  }
}

struct SignCase {
  Bytes key;
  std::string timestamp;
  Bytes body;
};

std::vector<SignCase> SignCases() {
  Result<Bytes> frame = Marshal(Bytes{0xFF, 0xD8, 0x00, 0x0A, 0xFF, 0xD9},
                                Meta{Time{kRef, 250'000'000, 0}, "", ""});
  // EXPECT, since ASSERT returns without a value and does not compile in a function that returns a
  // vector; a failed Marshal leaves the first case with an empty body.
  EXPECT_TRUE(frame.has_value());
  Bytes all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<std::uint8_t>(i));
  return {
      {B("sk_live_0123456789abcdef"), "1700000000", frame.has_value() ? *frame : Bytes{}},
      {Bytes{0x00, 0xFF, 0x0A, 0x80}, "1700000001", all_bytes},
      {B("k"), "", {}},
      {B("k"), "1700000000", {}},
      // Longer than the hash block: the key is hashed first.
      {Bytes(100, 0x5A), "42", B("body\n")},
  };
}

std::string Hex(ByteView b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()))
      .toHex()
      .toStdString();
}

TEST(SignIngest, MatchesOpenSSL) {
  QUIBO_REQUIRE_TOOL("openssl");
  for (const SignCase& c : SignCases()) {
    SCOPED_TRACE(c.timestamp + " key " + Hex(c.key));
    // The signed text is timestamp, line feed, body. The key goes as hexkey because a command-line
    // argument cannot carry a zero byte, which one of the keys has.
    QByteArray input = QByteArray::fromStdString(c.timestamp + "\n");
    input.append(reinterpret_cast<const char*>(c.body.data()), static_cast<qsizetype>(c.body.size()));
    testsupport::ToolResult r = testsupport::RunTool(
        "openssl", {"dgst", "-sha256", "-mac", "HMAC", "-macopt",
                    QString::fromStdString("hexkey:" + Hex(c.key))},
        input);
    ASSERT_EQ(r.exit_code, 0) << r.err.toStdString();
    const QList<QByteArray> words = r.out.trimmed().split(' ');
    EXPECT_EQ(SignIngest(c.key, c.timestamp, c.body), words.last().toStdString());
  }
}

TEST(SignIngest, MatchesPythonIncludingAnEmptyKey) {
  QUIBO_REQUIRE_TOOL("python3");
  std::vector<SignCase> cases = SignCases();
  cases.push_back({{}, "1700000000", B("frame")});
  cases.push_back({{}, "", {}});
  std::string lines;
  for (const SignCase& c : cases) {
    // An empty field leaves nothing between its spaces; the script's split(' ') keeps such fields,
    // where split() without an argument would drop them and break the unpacking into three.
    lines += Hex(c.key) + " " + Hex(AsBytes(c.timestamp)) + " " + Hex(c.body) + "\n";
  }
  const char* script = R"(
import hashlib, hmac, sys
for line in sys.stdin.read().splitlines():
    key, ts, body = (bytes.fromhex(p) for p in line.split(' '))
    print(hmac.new(key, ts + b'\n' + body, hashlib.sha256).hexdigest())
)";
  testsupport::ToolResult r =
      testsupport::RunTool("python3", {"-c", script}, QByteArray::fromStdString(lines));
  ASSERT_EQ(r.exit_code, 0) << r.err.toStdString();
  const QList<QByteArray> want = r.out.trimmed().split('\n');
  ASSERT_EQ(static_cast<std::size_t>(want.size()), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(SignIngest(cases[i].key, cases[i].timestamp, cases[i].body),
              want[static_cast<qsizetype>(i)].toStdString());
  }
}

TEST(SignIngest, ChangesWithEveryInputAndKeepsTheSeparator) {
  const Bytes key = B("secret");
  const Bytes body = B("9abc");
  const std::string base = SignIngest(key, "1700000000", body);
  ASSERT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos) << base;
  EXPECT_EQ(SignIngest(key, "1700000000", body), base);

  Bytes other_key = key;
  other_key.back() ^= 1;
  Bytes other_body = body;
  other_body.back() ^= 1;
  // The base signs 1700000000, line feed, 9abc. Without the separator the fourth variant would
  // join to the same 17000000009abc and collide; the last two carry an extra line feed, after the
  // timestamp or in front of it.
  const std::string variants[] = {
      SignIngest(other_key, "1700000000", body),
      SignIngest(key, "1700000001", body),
      SignIngest(key, "1700000000", other_body),
      // The last timestamp byte moved to the front of the body.
      SignIngest(key, "170000000", B("09abc")),
      // A line feed of one's own instead of the separator.
      SignIngest(key, "1700000000\n", B("9abc")),
      SignIngest(key, "", B("1700000000\n9abc")),
  };
  for (const std::string& v : variants) EXPECT_NE(v, base);
}

}  // namespace
}  // namespace quibo::detectionframe
