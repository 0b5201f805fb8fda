/*
 * Feeds request text through the real parser and the callback router, then compares the page
 * written and the results offered to the waiting sign-in. A request for the callback path yields
 * one result, an error or a success, and other paths yield a 404 page and no result. The page
 * helpers are also tested alone for HTML escaping and for the exact bytes of a serialized answer.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cliauth/loopback.h"
#include "cliauth/pages.h"

namespace quibo::cliauth {
namespace {

struct Answer {
  httpsec::Response w;
  std::vector<LoopbackResult> offered;
};

// Builds a GET from the target and parses it, so the cases also cover percent-decoding and the
// splitting of the query. The results are complete on return because the router calls the lambda
// before it comes back.
Answer Route(const std::string& target, const std::string& expected = "s3cret") {
  Answer a;
  auto router = CallbackRouter(expected, [&](LoopbackResult r) { a.offered.push_back(r); });
  std::string bytes = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ParseResult p = ParseRequest(AsBytes(bytes));
  EXPECT_EQ(p.Status, ParseStatus::Complete) << target;
  router(p.Req, a.w);
  return a;
}

TEST(CallbackRouter, AnswersAndResultsPerCallback) {
  struct Case {
    const char* target;
    int status;
    std::string_view message;             // empty for the success page
    const ErrorSentinel* err;             // null: success result
  };
  // The state must match exactly. In "s3cret+" the plus decodes to a blank, giving "s3cret ",
  // which is a mismatch and not a missing state.
  const Case cases[] = {
      // Code is tested first.
      {"/callback", 400, kMissingCodeMessage, &ErrMissingCode},
      {"/callback?state=s3cret", 400, kMissingCodeMessage, &ErrMissingCode},
      {"/callback?code=c&state=", 400, kMissingStateMessage, &ErrMissingState},
      {"/callback?code=c&state=S3CRET", 403, kStateMismatchMessage, &ErrStateMismatch},
      {"/callback?code=c&state=s3cret+", 403, kStateMismatchMessage, &ErrStateMismatch},
      {"/callback?code=c&state=s3cret", 200, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = Route(c.target);
    EXPECT_EQ(a.w.Status, c.status);
    ASSERT_NE(a.w.Header("Referrer-Policy"), nullptr);
    EXPECT_EQ(*a.w.Header("Referrer-Policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(*a.w.Header("Content-Type"), "text/html; charset=utf-8");
    // A refused callback is offered too, as an error, so that the waiting sign-in can end instead
    // of running to its deadline.
    ASSERT_EQ(a.offered.size(), 1u);
    if (c.err) {
      ASSERT_TRUE(a.offered[0].Err.has_value());
      EXPECT_TRUE(a.offered[0].Err->Is(*c.err));
      EXPECT_EQ(a.offered[0].Handle, "");
      // The page holds the message in escaped form, so the expected text must be escaped before
      // the search or a message with an apostrophe would not be found.
      EXPECT_NE(a.w.Body.find(EscapeHTML(c.message)), std::string::npos);
      EXPECT_NE(a.w.Body.find("<title>Sign-in error · Quibo</title>"), std::string::npos);
    } else {
      EXPECT_FALSE(a.offered[0].Err.has_value());
      EXPECT_NE(a.w.Body.find("<title>Signed in · Quibo</title>"), std::string::npos);
    }
  }
}

TEST(CallbackRouter, SuccessCarriesCodeStateAndPickup) {
  // Decoding follows the split at "&" and "=": p%3D1 arrives as the value "p=1", and a%2Fb+c as
  // "a/b c".
  Answer a = Route("/callback?code=a%2Fb+c&state=s3cret&pickup=p%3D1");
  ASSERT_EQ(a.offered.size(), 1u);
  EXPECT_EQ(a.offered[0].Handle, "a/b c");
  EXPECT_EQ(a.offered[0].State, "s3cret");
  EXPECT_EQ(a.offered[0].Pickup, "p=1");
  Answer no_pickup = Route("/callback?code=x&state=s3cret");
  ASSERT_EQ(no_pickup.offered.size(), 1u);
  EXPECT_EQ(no_pickup.offered[0].Pickup, "");
}

TEST(CallbackRouter, OtherPathsAreNotFoundAndOfferNothing) {
  // The path comparison is exact and case-sensitive, so even a valid code and state do not count
  // under "/callback/". The last target is in absolute form and is reduced to the path /other.
  for (const char* target :
       {"/", "/favicon.ico", "/callback/", "/callback/?code=c&state=s3cret", "/Callback",
        "/callbackx?code=c&state=s3cret", "http://127.0.0.1:1/other"}) {
    SCOPED_TRACE(target);
    Answer a = Route(target);
    EXPECT_EQ(a.w.Status, 404);
    ASSERT_NE(a.w.Header("Referrer-Policy"), nullptr);
    EXPECT_EQ(*a.w.Header("Referrer-Policy"), "strict-origin-when-cross-origin");
    EXPECT_NE(a.w.Body.find(EscapeHTML(kNotFoundMessage)), std::string::npos);
    EXPECT_TRUE(a.offered.empty());
  }
}

TEST(Pages, ErrorMessageIsEscaped) {
  EXPECT_EQ(EscapeHTML(R"(<a href="x">'&'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  httpsec::Response w;
  WriteErrorPage(w, 400, "<script>alert(1)</script> & more");
  EXPECT_EQ(w.Body.find("<script>"), std::string::npos);
  EXPECT_NE(w.Body.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; more"), std::string::npos);
}

TEST(Pages, SerializedAnswerHasLengthAndClose) {
  httpsec::Response w;
  w.Status = 404;
  w.SetHeader("Referrer-Policy", "strict-origin-when-cross-origin");
  w.Body = "hello";
  // Content-Length is taken from the body, 5 for "hello". Passing true leaves the body text out of
  // the result.
  EXPECT_EQ(SerializeResponse(w, false),
            "HTTP/1.1 404 Not Found\r\nReferrer-Policy: strict-origin-when-cross-origin\r\n"
            "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
  EXPECT_EQ(SerializeResponse(w, true).find("hello"), std::string::npos);
}

}  // namespace
}  // namespace quibo::cliauth
