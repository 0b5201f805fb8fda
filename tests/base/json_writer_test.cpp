/*
 * Pins the exact text and errors that JsonWriter produces, in compact and indented style. The text
 * tests pass a lambda of writer calls to a helper, which runs it on a new writer, calls Finish and
 * returns the text for comparison. The failure tests drive a writer by hand and check the sentinel
 * that Finish returns, some of them its message too. Two tests hand the output to Python: one for
 * the value and shape of doubles, one for the indented layout.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/tools.h"

namespace quibo {
namespace {

// Does not stop the test on failure: it records the error's message and returns an empty string,
// so the caller's comparison still runs and fails as well.
std::string WriteOrDie(const std::function<void(JsonWriter&)>& build) {
  JsonWriter w;
  build(w);
  Result<std::string> out = w.Finish();
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.has_value() ? *out : std::string();
}

std::string DoubleText(double v) {
  return WriteOrDie([v](JsonWriter& w) { w.Double(v); });
}

std::string Quoted(std::string_view s) {
  return WriteOrDie([s](JsonWriter& w) { w.String(s); });
}

struct DocCase {
  const char* name;
  std::function<void(JsonWriter&)> build;
  const char* want;
};

TEST(JsonWriter, WritesCompactDocumentsInCallOrder) {
  const DocCase cases[] = {
      {"keys keep call order",
       [](JsonWriter& w) { w.BeginObject().IntField("z", 1).IntField("a", 2).IntField("m", 3).EndObject(); },
       R"({"z":1,"a":2,"m":3})"},
      {"omitted empty strings leave no key or comma",
       [](JsonWriter& w) {
         // The omitted keys come first and last: skipping "a" must not leave a comma in front of
         // "b", nor skipping "d" one behind "c".
         w.BeginObject()
             .StringFieldOmitEmpty("a", "")
             .StringField("b", "")
             .StringFieldOmitEmpty("c", "x")
             .StringFieldOmitEmpty("d", "")
             .EndObject();
       },
       R"({"b":"","c":"x"})"},
      {"only omitted keys",
       [](JsonWriter& w) { w.BeginObject().StringFieldOmitEmpty("a", "").EndObject(); }, "{}"},
      {"nested null, arrays and objects",
       [](JsonWriter& w) {
         w.BeginObject().NullField("n").Key("o").BeginObject().NullField("inner").Key("list");
         w.BeginArray().Int(1).String("x").Bool(true).Bool(false).Null().EndArray();
         w.EndObject().Key("empty").BeginArray().EndArray().Key("eo").BeginObject().EndObject();
         w.BoolField("t", true).EndObject();
       },
       R"({"n":null,"o":{"inner":null,"list":[1,"x",true,false,null]},"empty":[],"eo":{},"t":true})"},
      {"array of objects",
       [](JsonWriter& w) {
         w.BeginArray().BeginObject().IntField("a", 1).EndObject();
         w.BeginObject().IntField("b", 2).EndObject().BeginArray().EndArray().EndArray();
       },
       R"([{"a":1},{"b":2},[]])"},
      {"top-level scalar", [](JsonWriter& w) { w.String("s"); }, R"("s")"},
      {"top-level null", [](JsonWriter& w) { w.Null(); }, "null"},
      {"integer limits",
       [](JsonWriter& w) {
         // The lowest int64 has no positive counterpart in its type, so negating it before
         // printing the digits would overflow.
         w.BeginArray().Int(std::numeric_limits<std::int64_t>::min());
         w.Int(std::numeric_limits<std::int64_t>::max()).Int(0).Int(-1);
         w.Uint(std::numeric_limits<std::uint64_t>::max()).Uint(0).EndArray();
       },
       "[-9223372036854775808,9223372036854775807,0,-1,18446744073709551615,0]"},
      {"numbers and times as fields",
       [](JsonWriter& w) {
         w.BeginObject().UintField("u", 7).DoubleField("d", 2.5).DoubleField("e", 1e-7);
         // 1136214245 s is 15:04:05 UTC on 2 January 2006; the offset of -28800 s is eight hours
         // back, giving 07:04:05 and "-08:00". The 120000000 ns print as ".12", without trailing
         // zeros.
         w.TimeField("t", Time{1'136'214'245, 120'000'000, -28'800}).EndObject();
       },
       R"({"u":7,"d":2.5,"e":1e-7,"t":"2006-01-02T07:04:05.12-08:00"})"},
      {"keys are escaped like values",
       [](JsonWriter& w) { w.BeginObject().IntField("a\"b\n", 1).EndObject(); },
       R"({"a\"b\n":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteOrDie(c.build), c.want);
  }
}

TEST(JsonWriter, EscapesStrings) {
  const struct {
    const char* name;
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "hello", R"("hello")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"DEL and slash stay", "\x7f/", "\"\x7f/\""},
      {"HTML characters stay", "<a>&'", R"("<a>&'")"},
      {"two-byte UTF-8", "\xc3\xa9", "\"\xc3\xa9\""},
      {"three-byte UTF-8", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
      {"four-byte UTF-8", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"replacement character stays raw", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"line separator", "a\xe2\x80\xa8" "b", R"("a\u2028b")"},
      {"paragraph separator", "\xe2\x80\xa9", R"("\u2029")"},
      {"neighbours of the separators stay", "\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      {"stray continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"invalid lead byte", "\xff\xfe", R"("\ufffd\ufffd")"},
      {"truncated sequence: each byte replaced", "\xe2\x82" "A", R"("\ufffd\ufffdA")"},
      {"truncated at the end", "\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte form", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"valid after invalid", "\xc3\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quoted(c.in), c.want);
  }
}

TEST(JsonWriter, WritesShortestDoublesWithExponentsOnlyAtTheEdges) {
  // Zero and magnitudes from 1e-6 up to, but not including, 1e21 print without an exponent. The
  // digits are the fewest that read back to the same double, filled up with zeros:
  // 1.2345678901234568e20 has 17 digits and gets four zeros behind them. 9007199254740993 is 2^53
  // + 1, which no double holds, so the literal itself already becomes 9007199254740992.
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {12.5, "12.5"},
      {525000000, "525000000"},
      {-12500000, "-12500000"},
      {9007199254740993.0, "9007199254740992"},
      {0.000123, "0.000123"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {9.999999999999997e-7, "9.999999999999997e-7"},  // the double just below 1e-6
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1e-10, "1e-10"},
      {1.5e-100, "1.5e-100"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},  // the double just below 1e21
      {-9.999999999999999e20, "-999999999999999900000"},
      {1e21, "1e+21"},
      {1.0000000000000001e21, "1.0000000000000001e+21"},
      {1.5e21, "1.5e+21"},
      {-1e21, "-1e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456, "123.456"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DoubleText(c.v), c.want);
  }
}

TEST(JsonWriter, RefusesNaNAndInfinities) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    JsonWriter w;
    w.BeginObject().DoubleField("a", 1).DoubleField("b", c.v);
    EXPECT_FALSE(w.ok());
    // Later failures do not replace the first one.
    w.DoubleField("c", std::numeric_limits<double>::infinity()).EndObject();
    // The infinity written to "c" would read "+Inf", so the NaN and -Inf rows show that the first
    // error is the one kept.
    Result<std::string> out = w.Finish();
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_TRUE(out.error().Is(ErrUnsupportedValue));
    EXPECT_EQ(out.error().Message(), c.want);
  }
}

TEST(JsonWriter, RecordsTimeErrorsUnchanged) {
  JsonWriter w;
  // 253402300800 is 10000-01-01T00:00:00Z, one second past the last four-digit year. The writer
  // passes the time's own error on without a "json:" prefix, so both sentinel and text match.
  w.BeginObject().StringField("a", "b").TimeField("t", Time{253'402'300'800, 0, 0}).EndObject();
  Result<std::string> out = w.Finish();
  ASSERT_FALSE(out.has_value()) << *out;
  EXPECT_TRUE(out.error().Is(ErrYearOutOfRange));
  EXPECT_EQ(out.error().Message(), "Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(JsonWriter, RefusesCallsThatDoNotFormOneValue) {
  // A container left open is still a legal beginning, so only Finish can refuse it. Rows with a
  // misplaced key or value close what they opened, which leaves the misplaced call as the sole
  // reason for refusal.
  const struct {
    const char* name;
    std::function<void(JsonWriter&)> build;
  } cases[] = {
      {"nothing written", [](JsonWriter&) {}},
      {"object left open", [](JsonWriter& w) { w.BeginObject().IntField("a", 1); }},
      {"array left open", [](JsonWriter& w) { w.BeginArray(); }},
      {"value without key", [](JsonWriter& w) { w.BeginObject().Int(1).EndObject(); }},
      {"key without value", [](JsonWriter& w) { w.BeginObject().Key("a").EndObject(); }},
      {"two keys in a row", [](JsonWriter& w) { w.BeginObject().Key("a").Key("b").Int(1).EndObject(); }},
      {"key in an array", [](JsonWriter& w) { w.BeginArray().Key("a").Int(1).EndArray(); }},
      {"key at top level", [](JsonWriter& w) { w.Key("a").Int(1); }},
      {"array closed as object", [](JsonWriter& w) { w.BeginArray().EndObject(); }},
      {"object closed as array", [](JsonWriter& w) { w.BeginObject().EndArray(); }},
      {"close without open", [](JsonWriter& w) { w.Int(1).EndArray(); }},
      {"two top-level values", [](JsonWriter& w) { w.BeginObject().EndObject().Int(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonWriter w;
    c.build(w);
    Result<std::string> out = w.Finish();
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_TRUE(out.error().Is(ErrMalformedDocument)) << out.error().Message();
  }
}

TEST(JsonWriter, FinishBytesMatchesText) {
  JsonWriter w;
  w.BeginObject().StringField("k", "\xc3\xa9").EndObject();
  Result<Bytes> out = w.FinishBytes();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  const std::string want = "{\"k\":\"\xc3\xa9\"}";
  EXPECT_EQ(std::string(out->begin(), out->end()), want);
}

// Copies the representation, since reading the integer through a double pointer would break the
// aliasing rules.
double FromBits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The bits tell 0.0 from -0.0, which compare equal as doubles.
std::uint64_t Bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// One generator with a fixed seed feeds the random groups in turn, so an extra draw in one group
// shifts the values after it. Each value must be finite, because a single NaN or infinity makes
// the writer refuse the whole document.
std::vector<double> ReadbackTable() {
  std::vector<double> v = {0.0,
                           -0.0,
                           1e-7,
                           5e-324,
                           -5e-324,
                           1.7976931348623157e308,
                           -1.7976931348623157e308,
                           2.2250738585072014e-308,
                           2.225073858507201e-308,
                           1e-6,
                           1e21,
                           0.1,
                           1.0 / 3,
                           9007199254740993.0,
                           123456789012345678901234.0};
  // Adds five neighbours on each side of both switches of notation. The first step down from 1e21
  // must still print plainly, while the first step down from 1e-6 needs an exponent.
  for (double edge : {1e-6, 1e21}) {
    double x = edge, y = edge;
    for (int i = 0; i < 5; ++i) {
      x = std::nextafter(x, 0.0);
      y = std::nextafter(y, INFINITY);
      v.push_back(x);
      v.push_back(y);
    }
  }
  // 1e-323 is the lowest power of ten that does not round to zero, and 1e308 the highest that is
  // still finite.
  for (int e = -323; e <= 308; ++e) v.push_back(std::pow(10.0, e));
  std::mt19937_64 rng(0x51b0);
  for (int i = 0; i < 4000; ++i) {
    double d = FromBits(rng());
    // About one pattern in 2048 has all exponent bits set and is NaN or infinite, so the table's
    // length depends on the draws.
    if (std::isfinite(d)) v.push_back(d);
  }
  // The mask keeps the sign and the 52 fraction bits and clears the exponent, so the result is
  // finite without a check.
  for (int i = 0; i < 500; ++i) v.push_back(FromBits(rng() & 0x800F'FFFF'FFFF'FFFFull));  // subnormal
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exp10(-30, 30);
  for (int i = 0; i < 2000; ++i) v.push_back(unit(rng) * std::pow(10.0, exp10(rng)));
  // Short decimals, as sensor readings are.
  std::uniform_int_distribution<std::int64_t> mant(-99'999'999, 99'999'999);
  // For example, 12345678 at i = 14 is divided by 10^2 and gives 123456.78.
  for (int i = 0; i < 1000; ++i) v.push_back(static_cast<double>(mant(rng)) / std::pow(10.0, i % 12));
  return v;
}

// Python's json reads every number back to the same bits; its repr gives the shortest digits,
// which ours must equal; and only numbers at the edges use exponents.
TEST(JsonWriter, DoublesReadBackExactlyInPython) {
  QUIBO_REQUIRE_TOOL("python3");
  const std::vector<double> values = ReadbackTable();
  JsonWriter w;
  w.BeginArray();
  for (double d : values) {
    // Room for sixteen hex digits and the NUL. The zero padding matters: 5e-324 has the bits 1,
    // and the script's '>d' needs all eight bytes, highest first.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Bits(d)));
    w.BeginArray().String(hex).Double(d).EndArray();
  }
  w.EndArray();
  Result<std::string> doc = w.Finish();
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();

  // Both number hooks store the raw token and return a float; without parse_int, "-0" would become
  // the integer 0 and lose its sign. The hex is a string, so each row yields one token, in
  // document order. digits() drops sign, point, exponent and outer zeros, so our 0.00001 and
  // Python's 1e-05 both reduce to 1. Keep double quotes out of the script: one right after a
  // closing parenthesis would end the raw literal.
  const char* script = R"(
import json, re, struct, sys
tokens = []
def number(text):
    tokens.append(text)
    return float(text)
rows = json.loads(sys.stdin.read(), parse_float=number, parse_int=number)
def digits(text):
    m = text.lstrip('-').split('e')[0].replace('.', '')
    return m.strip('0') or '0'
bad = 0
for (bits, got), tok in zip(rows, tokens):
    want = struct.unpack('>d', bytes.fromhex(bits))[0]
    ok = struct.pack('>d', got) == struct.pack('>d', want)
    ok = ok and digits(tok) == digits(repr(want))
    a = abs(want)
    if a != 0 and (a < 1e-6 or a >= 1e21):
        ok = ok and re.fullmatch(r'-?[1-9](\.[0-9]*[1-9])?e[+-][1-9][0-9]*', tok) is not None
    else:
        ok = ok and re.fullmatch(r'-?(0|[1-9][0-9]*)(\.[0-9]*[1-9])?', tok) is not None
    if not ok:
        bad += 1
        print('bad', bits, tok, repr(want), file=sys.stderr)
print(len(tokens))
sys.exit(1 if bad else 0)
)";
  testsupport::ToolResult r =
      testsupport::RunTool("python3", {"-c", script}, QByteArray::fromStdString(*doc));
  EXPECT_EQ(r.exit_code, 0) << r.err.left(4000).toStdString();
  // zip stops at the shorter list without complaint, so the count is what shows that each value
  // was checked.
  EXPECT_EQ(r.out.trimmed().toLongLong(), static_cast<long long>(values.size()));
}

}  // namespace
}  // namespace quibo

namespace quibo {
namespace {

std::string WriteIndented(const std::function<void(JsonWriter&)>& build) {
  JsonWriter w(JsonStyle::Indented);
  build(w);
  Result<std::string> out = w.Finish();
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.has_value() ? *out : std::string();
}

TEST(JsonWriterIndented, PutsEachMemberOnItsOwnLine) {
  // Each level adds two spaces, and no newline follows the last bracket. Empty containers stay on
  // one line when nested too, as "[]" inside "servers" shows.
  const DocCase cases[] = {
      {"scalar", [](JsonWriter& w) { w.Int(7); }, "7"},
      {"empty object", [](JsonWriter& w) { w.BeginObject().EndObject(); }, "{}"},
      {"empty array", [](JsonWriter& w) { w.BeginArray().EndArray(); }, "[]"},
      {"flat object",
       [](JsonWriter& w) { w.BeginObject().StringField("b", "x").IntField("a", 1).EndObject(); },
       "{\n  \"b\": \"x\",\n  \"a\": 1\n}"},
      {"nested",
       [](JsonWriter& w) {
         w.BeginObject().Key("servers").BeginArray();
         w.BeginObject().StringField("name", "A").StringField("url", "u").EndObject();
         w.BeginArray().EndArray();
         w.EndArray().Key("m").BeginObject().EndObject().BoolField("t", true).EndObject();
       },
       "{\n"
       "  \"servers\": [\n"
       "    {\n"
       "      \"name\": \"A\",\n"
       "      \"url\": \"u\"\n"
       "    },\n"
       "    []\n"
       "  ],\n"
       "  \"m\": {},\n"
       "  \"t\": true\n"
       "}"},
  };
  for (const DocCase& c : cases) {
    EXPECT_EQ(WriteIndented(c.build), c.want) << c.name;
  }
}

TEST(JsonWriterIndented, KeepsStyleAcrossFinishAndStillRefusesMalformedCalls) {
  JsonWriter w(JsonStyle::Indented);
  w.BeginObject().Key("k");
  EXPECT_FALSE(w.Finish().has_value());
  // The array is accepted as a new top-level value only because the failed Finish cleared the open
  // object, the waiting key and the error. The style survives: compact output would be "[1]".
  w.BeginArray().Int(1).EndArray();
  Result<std::string> again = w.Finish();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "[\n  1\n]");
  // The successful Finish reset the writer too, so nothing is open for this call to close.
  w.EndObject();
  Result<std::string> bad = w.Finish();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrMalformedDocument));
}

// Python's indent=2 output of the compact document is the reference layout.
TEST(JsonWriterIndented, MatchesPythonIndentOfTheCompactForm) {
  QUIBO_REQUIRE_TOOL("python3");
  auto build = [](JsonWriter& w) {
    w.BeginObject().Key("servers").BeginObject();
    // Keep to values that both sides write alike: with ensure_ascii=False Python leaves U+2028
    // unescaped, and it prints 0.00001 as 1e-05, so either would differ here although the layout
    // is right.
    for (const char* name : {"b\xc3\xa9", "a\"q", "z"}) {
      w.Key(name).BeginObject().StringField("access_token", "t\n").IntField("n", -3);
      w.Key("list").BeginArray().Int(1).BeginObject().EndObject().Null().EndArray();
      w.EndObject();
    }
    w.EndObject().Key("empty").BeginArray().EndArray().EndObject();
  };
  const std::string compact = WriteOrDie(build);
  const std::string indented = WriteIndented(build);
  // json.loads keeps the order of the keys, and sys.stdout.write adds no final newline as print
  // would.
  testsupport::ToolResult r = testsupport::RunTool(
      "python3",
      {"-c",
       "import json,sys;sys.stdout.write(json.dumps(json.loads(sys.stdin.read()),indent=2,"
       "ensure_ascii=False))"},
      QByteArray::fromStdString(compact));
  ASSERT_EQ(r.exit_code, 0) << r.err.toStdString();
  EXPECT_EQ(indented, r.out.toStdString());
}

}  // namespace
}  // namespace quibo
