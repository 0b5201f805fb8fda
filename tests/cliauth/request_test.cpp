/*
 * Tests the parser that turns raw bytes into a request for the loopback listener. It is given the
 * bytes received so far and answers that the head is complete, needs more data, is malformed or is
 * too large. A complete head comes with the decoded path, query and headers and the number of
 * bytes used; a refusal comes with an HTTP status and a reason.
 */
#include "cliauth/request.h"

#include <gtest/gtest.h>

#include <string>

namespace quibo::cliauth {
namespace {

ParseResult Parse(const std::string& s) { return ParseRequest(AsBytes(s)); }

TEST(ParseRequest, ReadsPathAndDecodedQuery) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string path;
    Params query;
  };
  // The query is split into pairs before it is decoded. In "a+b%2Bc%26d" the %26 therefore becomes
  // an "&" inside the value "a b+c&d" instead of starting a new pair.
  const Case cases[] = {
      {"crlf", "GET /callback?code=abc&state=s1 HTTP/1.1\r\nHost: x\r\n\r\n", "/callback",
       {{"code", "abc"}, {"state", "s1"}}},
      {"bare lf", "GET /callback?code=abc HTTP/1.0\nHost: x\n\n", "/callback", {{"code", "abc"}}},
      {"plus is a blank, escapes decoded", "GET /callback?code=a+b%2Bc%26d&x%3D=1 HTTP/1.1\r\n\r\n",
       "/callback", {{"code", "a b+c&d"}, {"x=", "1"}}},
      {"bad escape and semicolon pairs skipped, bare key kept",
       "GET /callback?code=%zz&state=ok;x&pickup&code=2 HTTP/1.1\r\n\r\n", "/callback",
       {{"pickup", ""}, {"code", "2"}}},
      {"absolute form", "GET http://127.0.0.1:5000/callback?code=1 HTTP/1.1\r\n\r\n", "/callback",
       {{"code", "1"}}},
      {"escaped path decoded", "GET /call%62ack HTTP/1.1\r\n\r\n", "/callback", {}},
      {"trailing slash kept", "GET /callback/?code=1 HTTP/1.1\r\n\r\n", "/callback/",
       {{"code", "1"}}},
      {"fragment cut", "GET /callback?code=1#frag HTTP/1.1\r\n\r\n", "/callback", {{"code", "1"}}},
      {"leading blank line skipped", "\r\nGET / HTTP/1.1\r\n\r\n", "/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = Parse(c.bytes);
    ASSERT_EQ(r.Status, ParseStatus::Complete) << r.Reason;
    EXPECT_EQ(r.Req.Path, c.path);
    EXPECT_EQ(r.Req.Query, c.query);
    // The count covers the whole head, including its closing blank line and any blank line skipped
    // at the front.
    EXPECT_EQ(r.Consumed, c.bytes.size());
  }
}

TEST(ParseRequest, HeadersAndBodyLeftUnread) {
  // Blanks and tabs around header values are trimmed, while the names keep their case.
  std::string head = "POST /callback HTTP/1.1\r\nHost:  127.0.0.1 \r\nX-A:\tb\r\n\r\n";
  ParseResult r = Parse(head + "code=zzz");
  ASSERT_EQ(r.Status, ParseStatus::Complete);
  // Consumed stops where the head ends, so the eight bytes of "code=zzz" are not counted.
  EXPECT_EQ(r.Consumed, head.size());
  EXPECT_EQ(r.Req.Method, "POST");
  EXPECT_EQ(r.Req.Headers, (Params{{"Host", "127.0.0.1"}, {"X-A", "b"}}));
  EXPECT_TRUE(r.Req.Query.empty());  // only the URL's query is read
}

TEST(ParseRequest, WaitsForTheEndOfTheHead) {
  const std::string full = "GET /callback?code=1&state=2 HTTP/1.1\r\nHost: x\r\n\r\n";
  // Cuts the request at each possible point, from no bytes at all to just the last line feed
  // missing. None of these may be taken for complete or malformed, since data can arrive in pieces
  // of any size.
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_EQ(Parse(full.substr(0, n)).Status, ParseStatus::Incomplete) << n;
  }
  EXPECT_EQ(Parse(full).Status, ParseStatus::Complete);
}

TEST(ParseRequest, RefusesMalformedAndOversizedHeads) {
  struct Case {
    const char* name;
    std::string bytes;
    ParseStatus status;
    int code;
  };
  // The 15 characters of "/callback?code=" come on top of the full limit, so the target is too
  // long by that much.
  const std::string big_target = "/callback?code=" + std::string(kMaxRequestTarget, 'a');
  std::string many_headers = "GET / HTTP/1.1\r\n";
  // Using <= adds one line more than the limit allows.
  for (std::size_t i = 0; i <= kMaxHeaderLines; ++i) many_headers += "X: y\r\n";
  many_headers += "\r\n";
  // The NUL case passes its length of 25, because a string built from a plain literal would end at
  // the NUL. The two unfinished heads show that size limits apply before the end arrives, so a
  // sender cannot make the buffer grow without bound.
  const Case cases[] = {
      {"no version", "GET /callback\r\n\r\n", ParseStatus::Malformed, 400},
      {"http/2", "PRI * HTTP/2.0\r\n\r\n", ParseStatus::Malformed, 400},
      {"double blank", "GET  / HTTP/1.1\r\n\r\n", ParseStatus::Malformed, 400},
      {"bad method", "G{T / HTTP/1.1\r\n\r\n", ParseStatus::Malformed, 400},
      {"relative target", "GET callback HTTP/1.1\r\n\r\n", ParseStatus::Malformed, 400},
      {"bad path escape", "GET /call%zzback HTTP/1.1\r\n\r\n", ParseStatus::Malformed, 400},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", ParseStatus::Malformed, 400},
      {"header without colon", "GET / HTTP/1.1\r\nAb\r\n\r\n", ParseStatus::Malformed, 400},
      {"blank before colon", "GET / HTTP/1.1\r\nA : b\r\n\r\n", ParseStatus::Malformed, 400},
      {"nul byte", std::string("GET / HTTP/1.1\r\nA: \0b\r\n\r\n", 25), ParseStatus::Malformed,
       400},
      {"long target", "GET " + big_target + " HTTP/1.1\r\n\r\n", ParseStatus::TooLarge, 414},
      {"long target still arriving", "GET " + big_target + std::string(100, 'a'), ParseStatus::TooLarge, 414},
      {"too many headers", many_headers, ParseStatus::TooLarge, 431},
      {"head never ends", "GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a'),
       ParseStatus::TooLarge, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = Parse(c.bytes);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.ErrorStatus, c.code);
    EXPECT_FALSE(r.Reason.empty());
  }
}

TEST(ParseQuery, FirstValueWins) {
  Params q = ParseQuery("state=a&state=b&code=");
  // A repeated key cannot override its first value. An absent key and an empty value both read as
  // "", so callers cannot tell them apart this way.
  EXPECT_EQ(FirstValue(q, "state"), "a");
  EXPECT_EQ(FirstValue(q, "code"), "");
  EXPECT_EQ(FirstValue(q, "pickup"), "");
}

}  // namespace
}  // namespace quibo::cliauth
