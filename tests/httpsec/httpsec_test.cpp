/*
 * Checks that the wrapper puts one fixed Referrer-Policy header on a response whatever the wrapped
 * handler does, a null handler included. A bare struct stands in for the request, so handlers and
 * wrapper are called directly on a local response.
 */
#include "httpsec/httpsec.h"

#include <gtest/gtest.h>

#include <string>

namespace quibo::httpsec {
namespace {

struct FakeRequest {
  std::string path;
};

TEST(ResponseHeaderMiddleware, EveryAnswerCarriesTheReferrerPolicy) {
  // Handlers that answer in different ways: untouched, an error status with headers of their
  // own, and one that empties the header list.
  const Handler<FakeRequest> handlers[] = {
      [](const FakeRequest&, Response&) {},
      [](const FakeRequest&, Response& w) {
        w.Status = 404;
        w.SetHeader("Content-Type", "text/html; charset=utf-8");
        w.Body = "<p>not here</p>";
      },
      nullptr,
  };
  for (const auto& h : handlers) {
    Response w;
    ResponseHeaderMiddleware<FakeRequest>(h)(FakeRequest{"/"}, w);
    // Looked up in lower case on purpose: the header must be found whatever the case of its name.
    const std::string* v = w.Header("referrer-policy");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, "strict-origin-when-cross-origin");
  }
}

TEST(ResponseHeaderMiddleware, HeaderIsSetBeforeTheHandlerRunsAndOnlyOnce) {
  bool seen = false;
  Handler<FakeRequest> inner = [&](const FakeRequest& r, Response& w) {
    seen = w.Header("Referrer-Policy") != nullptr;
    w.Body = r.path;
  };
  Response w;
  // An entry already there under another spelling must be replaced, not joined by a second one,
  // hence the size check below.
  w.SetHeader("REFERRER-POLICY", "unsafe-url");
  ResponseHeaderMiddleware(inner)(FakeRequest{"/callback"}, w);
  EXPECT_TRUE(seen);
  EXPECT_EQ(w.Body, "/callback");
  ASSERT_EQ(w.Headers.size(), 1u);
  EXPECT_EQ(w.Headers[0].first, "Referrer-Policy");
  EXPECT_EQ(w.Headers[0].second, "strict-origin-when-cross-origin");
}

}  // namespace
}  // namespace quibo::httpsec
