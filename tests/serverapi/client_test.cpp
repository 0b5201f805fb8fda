/*
 * Drives the real Client over loopback HTTP against a fake server and checks both ends of a call:
 * the request the server recorded and the Result the caller got. A test sets a reply for a method
 * and path, makes the call, then reads the recorded requests. That record grows until
 * ClearRequests, so a loop that counts requests on a shared server clears it at the start of a
 * round. The cases run from good replies through HTTP errors, rejected input, time limits,
 * cancellation and closed connections to redirects, and they pin which error kind each failure
 * gives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "serverapi/client.h"
#include "support/fake_cloud_api.h"
#include "version/version.h"

namespace quibo::serverapi {
namespace {

using std::chrono::milliseconds;
using testsupport::FakeCloudAPI;
using testsupport::FakeHTTPReply;
using testsupport::FakeHTTPRequest;

// Generous for a loopback reply; only the hang cases reach their shorter limits.
CallContext ctx() { return CallContext::WithTimeout(milliseconds(10000)); }

// GoogleTest builds a new fixture object for each TEST_F, so every such test starts with its own
// server, an empty request record and a client holding the token "tok-1".
class ClientTest : public ::testing::Test {
 protected:
  // Must stay declared above client: members are initialised in declaration order, and client's
  // initialiser reads this server's address.
  FakeCloudAPI api;
  Client client = New(api.BaseURL(), "tok-1");

  // Returns the single recorded request. ASSERT_EQ cannot be used in a function that returns a
  // value, so a wrong count is reported with EXPECT and an empty request is returned when there is
  // none; front() on an empty vector would be undefined behaviour.
  FakeHTTPRequest only() {
    auto reqs = api.Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? FakeHTTPRequest{} : reqs.front();
  }
};

// One row per operation: what it must send and what it must make of the reply.
struct OpCase {
  const char* name;
  std::string method;
  // The request target as sent, query included. Replies are registered by path alone, so the loop
  // below cuts the query off before calling SetReply.
  std::string target;
  std::optional<std::string> body;  // nullopt: no body and no Content-Type
  QByteArray reply;
  // Returning text instead of bool lets the EXPECT_EQ against "" print the client's own error
  // message when a row fails.
  std::function<std::string(const Client&)> run;  // "" on success with the expected result
};

// A new operation needs one row here; the loop at the end checks the headers, target, body and
// decoded result in the same way for each row.
TEST_F(ClientTest, EveryOperationSendsItsRequestAndDecodesItsReply) {
  const OpCase cases[] = {
      {"LoginInit", "POST", "/cli/login/init",
       R"({"redirect_uri":"http://127.0.0.1:4000/callback","state":"st"})",
       R"({"browser_url":"https://b/x","paste_url":"https://p","poll_handle":"h"})",
       [](const Client& c) {
         auto r = c.LoginInit(ctx(), "http://127.0.0.1:4000/callback", "st");
         return r ? (r->BrowserURL == "https://b/x" && r->PollHandle == "h" ? "" : "bad result")
                  : r.error().Message();
       }},
      {"TokenExchange", "POST", "/cli/token/exchange",
       R"({"code":"c","state":"s","factor":"google","user_agent":"quibo-desktop"})",
       R"({"access_token":"A","refresh_token":"R","access_token_expires_at":5})",
       [](const Client& c) {
         ExchangeRequest req;
         req.Code = "c";
         req.State = "s";
         // Factor is left unset, yet the expected body holds "google": TokenExchange fills it in,
         // since encoding a default request writes no factor key.
         req.UserAgent = std::string(kDesktopClientLabel);
         auto r = c.TokenExchange(ctx(), req);
         return r ? (r->AccessToken == "A" && r->AccessTokenExpiresAt == 5 ? "" : "bad result")
                  : r.error().Message();
       }},
      {"TokenExchangePaste", "POST", "/cli/token/exchange-paste", R"({"code":"PASTE-1"})",
       R"({"access_token":"A2","email":"e@x"})",
       [](const Client& c) {
         auto r = c.TokenExchangePaste(ctx(), "PASTE-1");
         return r ? (r->Email == "e@x" ? "" : "bad result") : r.error().Message();
       }},
      {"TokenRefresh", "POST", "/cli/token/refresh", R"({"refresh_token":"R0"})",
       R"({"access_token":"A3","refresh_token":"R1"})",
       [](const Client& c) {
         auto r = c.TokenRefresh(ctx(), "R0");
         return r ? (r->RefreshToken == "R1" ? "" : "bad result") : r.error().Message();
       }},
      {"Me", "GET", "/me", std::nullopt,
       R"({"user_id":"u1","memberships":[{"org_id":"o","tenant_id":"t"}]})",
       [](const Client& c) {
         auto r = c.Me(ctx());
         return r ? (r->Memberships.size() == 1 && r->Memberships[0].TenantID == "t" ? "" : "bad result")
                  : r.error().Message();
       }},
      {"ListOrgs", "GET", "/api/orgs", std::nullopt, R"({"orgs":[{"id":"o1"},{"id":"o2"}]})",
       [](const Client& c) {
         auto r = c.ListOrgs(ctx());
         return r ? (r->size() == 2 && (*r)[1].ID == "o2" ? "" : "bad result") : r.error().Message();
       }},
      {"SwitchOrg", "POST", "/orgs/org-9/switch", std::nullopt, "this body is not read",
       [](const Client& c) {
         // The reply for this row is plain text under status 200, so success shows that the status
         // alone decides the outcome and the body is never parsed.
         auto r = c.SwitchOrg(ctx(), "org-9");
         return r ? "" : r.error().Message();
       }},
      {"ListDeployments", "GET", "/tenants/t-1/deployments", std::nullopt,
       R"({"deployments":[{"id":"d","label":"L"}]})",
       [](const Client& c) {
         auto r = c.ListDeployments(ctx(), "t-1");
         // The reply has only a "label" member, and that is what ends up in Name.
         return r ? (r->size() == 1 && (*r)[0].Name == "L" ? "" : "bad result") : r.error().Message();
       }},
      {"GetConnectionInfo", "GET", "/api/deployments/d-1/connection-info", std::nullopt,
       R"({"server_address":"relay:9000","session_id_hex":"01","api_key_hex":"02"})",
       [](const Client& c) {
         auto r = c.GetConnectionInfo(ctx(), "d-1");
         return r ? (r->ServerAddress == "relay:9000" ? "" : "bad result") : r.error().Message();
       }},
      {"ListSensorAssets", "GET", "/web/assets?kind=sensor", std::nullopt,
       R"({"assets":[{"id":"a","label":"Mast","kind":"sensor"}]})",
       [](const Client& c) {
         auto r = c.ListSensorAssets(ctx());
         return r ? (r->size() == 1 && (*r)[0].Label == "Mast" ? "" : "bad result")
                  : r.error().Message();
       }},
      {"UploadSDCapture", "POST", "/web/assets/asset-1/sd-import", std::string("\x00\x01raw", 5),
       R"({"asset_id":"asset-1","records":3,"imported":2,"skipped":1})",
       [](const Client& c) {
         // The explicit length 5 counts the two bytes 0x00 and 0x01 plus "raw". Without it the
         // leading zero byte would end the literal and the upload would be empty.
         auto r = c.UploadSDCapture(ctx(), "asset-1", QByteArray("\x00\x01raw", 5));
         return r ? (r->Imported == 2 && r->Skipped == 1 ? "" : "bad result") : r.error().Message();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // only() expects exactly one request, so without this the second row would already see two.
    api.ClearRequests();
    // For "/web/assets?kind=sensor" find gives 11 and the path is "/web/assets". Without a "?"
    // find gives npos, and substr then keeps the whole target.
    const std::string path = c.target.substr(0, c.target.find('?'));
    api.SetReply(c.method, path, FakeHTTPReply::JSON(200, c.reply));
    EXPECT_EQ(c.run(client), "");
    FakeHTTPRequest req = only();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.Header("Accept"), "application/json");
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(req.Header("User-Agent"), DefaultUserAgent());
    if (c.body) {
      // This holds for the raw upload row too: its bytes go out under the same content type as the
      // JSON bodies.
      EXPECT_EQ(req.Header("Content-Type"), "application/json");
      EXPECT_EQ(req.body.toStdString(), *c.body);
    } else {
      // Header gives nullopt for a header that was not sent, which is different from one sent with
      // an empty value.
      EXPECT_EQ(req.Header("Content-Type"), std::nullopt);
      EXPECT_TRUE(req.body.isEmpty());
    }
  }
}

TEST_F(ClientTest, ExchangeSendsGoogleFactorAndOmitsEmptyKeys) {
  api.SetReply("POST", "/cli/token/exchange", FakeHTTPReply::JSON(200, "{}"));
  ExchangeRequest req;
  req.Code = "c";
  ASSERT_TRUE(client.TokenExchange(ctx(), req));
  // State and UserAgent are empty, so their keys are left out rather than sent as "". The factor
  // is the one key that appears without the caller having set it.
  EXPECT_EQ(only().body, R"({"code":"c","factor":"google"})");
}

TEST(ClientSetup, NewTrimsSlashesAndKeepsThePathPrefix) {
  FakeCloudAPI api;
  // All three trailing slashes go, leaving "/prefix", so joining "/me" gives "/prefix/me" with no
  // doubled slash.
  Client c = New(api.BaseURL() + "/prefix///", "");
  EXPECT_EQ(c.BaseURL, api.BaseURL() + "/prefix");
  // Fatal on purpose, because the next line dereferences HTTPClient.
  ASSERT_TRUE(c.HTTPClient);
  EXPECT_EQ(c.HTTPClient->Timeout, kRequestTimeout);
  api.SetReply("GET", "/prefix/me", FakeHTTPReply::JSON(200, R"({"user_id":"u"})"));
  auto me = c.Me(ctx());
  ASSERT_TRUE(me) << me.error().Message();
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/prefix/me");
  // No token: no Authorization header at all.
  EXPECT_EQ(reqs[0].Header("Authorization"), std::nullopt);
}

TEST(ClientSetup, UserAgent) {
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with". What stands between the brackets is not pinned down.
  EXPECT_EQ(DefaultUserAgent().rfind(std::string("quibo/") + version::Version + " (", 0), 0u);
  EXPECT_EQ(DefaultUserAgent().back(), ')');
  FakeCloudAPI api;
  Client c = New(api.BaseURL(), "");
  // A UserAgent set on the client replaces the default completely; nothing is added to it.
  c.UserAgent = "custom/1";
  api.SetReply("GET", "/me", FakeHTTPReply::JSON(200, "{}"));
  ASSERT_TRUE(c.Me(ctx()));
  EXPECT_EQ(api.Requests().at(0).Header("User-Agent"), "custom/1");
}

// Pins the two text forms of an API error. When the JSON body yields a message the form is
// "endpoint: message (HTTP n)"; otherwise it is "endpoint: HTTP n: body". A long body is cut, so
// 300 bytes of "z" become 200 followed by a UTF-8 ellipsis.
TEST_F(ClientTest, ErrorRepliesBecomeAPIErrors) {
  struct Case {
    const char* name;
    FakeHTTPReply reply;
    int status;
    std::string text;
  } cases[] = {
      {"nested error object", FakeHTTPReply::JSON(404, R"({"error":{"code":"nf","message":"no such org"}})"),
       404, "/api/orgs: no such org (HTTP 404)"},
      {"long plain text", FakeHTTPReply::Text(500, QByteArray(300, 'z')), 500,
       "/api/orgs: HTTP 500: " + std::string(200, 'z') + "\xE2\x80\xA6"},
      {"top-level message", FakeHTTPReply::JSON(401, R"({"message":"expired"})"), 401,
       "/api/orgs: expired (HTTP 401)"},
      {"top-level error text", FakeHTTPReply::JSON(401, R"({"error":"unauthorized"})"), 401,
       "/api/orgs: unauthorized (HTTP 401)"},
      {"not JSON", FakeHTTPReply::Text(401, "denied"), 401, "/api/orgs: HTTP 401: denied"},
      {"conflict, empty body", FakeHTTPReply::JSON(409, ""), 409, "/api/orgs: HTTP 409: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.SetReply("GET", "/api/orgs", c.reply);
    auto r = client.ListOrgs(ctx());
    // Fatal, since error() on the lines below may only be read from a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_EQ(APIStatus(r.error()), c.status);
    // Each predicate must be true for its own status and false for the others, so the 500 row
    // expects all three to be false.
    EXPECT_EQ(IsAuth(r.error()), c.status == 401);
    EXPECT_EQ(IsNotFound(r.error()), c.status == 404);
    EXPECT_EQ(IsConflict(r.error()), c.status == 409);
    // A reply that arrived is never counted as a network error, not even a 500; callers can use
    // this to tell "refused" from "unreachable".
    EXPECT_FALSE(IsNetworkError(r.error()));
  }
}

TEST_F(ClientTest, EndpointOfAnAPIErrorKeepsTheQuery) {
  // Registered without the query, while the error text must show the full target that was
  // requested.
  api.SetReply("GET", "/web/assets", FakeHTTPReply::JSON(403, R"({"message":"no"})"));
  auto r = client.ListSensorAssets(ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "/web/assets?kind=sensor: no (HTTP 403)");
}

TEST_F(ClientTest, SuccessWithoutBodyAndBadBodies) {
  api.SetReply("POST", "/orgs/o/switch", FakeHTTPReply::JSON(204, ""));
  EXPECT_TRUE(client.SwitchOrg(ctx(), "o"));

  // An empty body under 200 counts as success and leaves every field at its default, so callers
  // cannot take success as proof that fields are filled.
  api.SetReply("GET", "/me", FakeHTTPReply::JSON(200, ""));
  auto me = client.Me(ctx());
  ASSERT_TRUE(me);
  EXPECT_EQ(*me, MeResponse{});

  api.SetReply("GET", "/api/orgs", FakeHTTPReply::JSON(200, "{}"));
  auto orgs = client.ListOrgs(ctx());
  ASSERT_TRUE(orgs);
  EXPECT_TRUE(orgs->empty());

  // One unreadable time fails the whole list; the entry is not skipped or returned with an empty
  // date.
  api.SetReply("GET", "/tenants/t/deployments",
               FakeHTTPReply::JSON(200, R"({"deployments":[{"id":"d","created_at":"yesterday"}]})"));
  auto deps = client.ListDeployments(ctx(), "t");
  ASSERT_FALSE(deps);
  EXPECT_TRUE(deps.error().Is(ErrDecodeResponse));
  EXPECT_EQ(deps.error().Message().rfind("decode response: ", 0), 0u);
}

TEST_F(ClientTest, MissingIdsFailWithoutARequest) {
  auto a = client.ListDeployments(ctx(), "");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "tenant id required");
  auto b = client.GetConnectionInfo(ctx(), "");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "deployment id required");
  // Escaping leaves dots alone, and joining a path resolves "..", so "/orgs/../switch" would turn
  // into "/switch". An id of exactly ".." is therefore refused before sending.
  EXPECT_FALSE(client.SwitchOrg(ctx(), ".."));
  EXPECT_FALSE(client.UploadSDCapture(ctx(), "", "x"));
  // Covers all four calls above: each must fail before anything reaches the server.
  EXPECT_EQ(api.RequestCount(), 0u);
}

// Ids are one path segment each: "/", "?" and ".." cannot reach another endpoint.
TEST_F(ClientTest, IdsAreEscapedAsOnePathSegment) {
  // Answers any path with success, so a request that went to the wrong endpoint is not hidden
  // behind a 404 and shows up in the target comparison.
  api.SetHandler([](const FakeHTTPRequest&) { return FakeHTTPReply::JSON(200, "{}"); });
  struct Case {
    const char* name;
    std::function<bool(const Client&)> run;
    // In "../../me?x=1" each "/" becomes %2F and "?" becomes %3F, while "." and "=" stay. The dots
    // are harmless there because the segment as a whole is no longer "..".
    std::string target;
  } cases[] = {
      {"switch org", [](const Client& c) { return bool(c.SwitchOrg(ctx(), "../../me?x=1")); },
       "/orgs/..%2F..%2Fme%3Fx=1/switch"},
      {"deployments", [](const Client& c) { return bool(c.ListDeployments(ctx(), "t/../../api/orgs")); },
       "/tenants/t%2F..%2F..%2Fapi%2Forgs/deployments"},
      {"connection info", [](const Client& c) { return bool(c.GetConnectionInfo(ctx(), "d#frag")); },
       "/api/deployments/d%23frag/connection-info"},
      {"sd import", [](const Client& c) { return bool(c.UploadSDCapture(ctx(), "a/b c", "x")); },
       "/web/assets/a%2Fb%20c/sd-import"},
      {"ordinary id", [](const Client& c) { return bool(c.GetConnectionInfo(ctx(), "Dep_1.2-x~")); },
       "/api/deployments/Dep_1.2-x~/connection-info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.ClearRequests();
    EXPECT_TRUE(c.run(client));
    EXPECT_EQ(only().target, c.target);
  }
}

TEST_F(ClientTest, EmptyBaseURL) {
  Client empty = New("", "t");
  auto r = empty.Me(ctx());
  ASSERT_FALSE(r);
  // Callers can match the sentinel with Is; the message is checked separately because it carries
  // no "network error: " prefix, so nothing was sent.
  EXPECT_TRUE(r.error().Is(ErrEmptyBaseURL));
  EXPECT_EQ(r.error().Message(), "serverapi: empty base URL");
  // The raw upload skips that check and fails only when sending.
  auto up = empty.UploadSDCapture(ctx(), "a", "x");
  ASSERT_FALSE(up);
  EXPECT_TRUE(IsNetworkError(up.error()));
  EXPECT_EQ(up.error().Message().rfind("network error: ", 0), 0u);
}

TEST_F(ClientTest, BadMethodAndBadBaseURL) {
  // The space makes "GE T" an invalid HTTP method. The request is refused while it is being built,
  // with no body and no output object involved.
  auto r = client.Do1(ctx(), "GE T", "/me", std::nullopt, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrBuildRequest));
  // The IPv6 bracket is never closed, so the URL cannot be parsed. New accepts it anyway, and the
  // error comes with the first call.
  Client bad = New("http://[::1", "");
  auto u = bad.Me(ctx());
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().Is(ErrBuildURL));
  EXPECT_EQ(api.RequestCount(), 0u);
}

// ---- no reply ----

TEST_F(ClientTest, OverallLimitEndsAHungOrTricklingReply) {
  // The trickle keeps the connection busy, so an inactivity timer alone would never fire.
  const FakeHTTPReply replies[] = {
      FakeHTTPReply::Hang(),
      FakeHTTPReply::Trickle(200, QByteArray(2000, ' ') + "{}", 1, milliseconds(20)),
  };
  // Replaces the client's own limit with 300 ms while ctx() still allows 10 s, so it must be the
  // transport limit that ends the call. At one byte per 20 ms the 2002-byte trickle would need
  // about 40 s, and its leading spaces are valid JSON, so waiting for it would not fail by itself.
  client.HTTPClient = HTTPTransport{milliseconds(300)};
  for (const auto& reply : replies) {
    api.SetReply("GET", "/me", reply);
    auto r = client.Me(ctx());
    ASSERT_FALSE(r);
    // ErrTimeout marks the client's own limit; a deadline from the CallContext gives
    // ErrDeadlineExceeded, as the next test shows. Both count as network errors.
    EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Message();
    EXPECT_TRUE(IsNetworkError(r.error()));
    EXPECT_EQ(r.error().Message().rfind("network error: ", 0), 0u);
  }
}

TEST_F(ClientTest, DeadlineGivesNetworkErrorWithTheDeadline) {
  api.SetReply("GET", "/me", FakeHTTPReply::Hang());
  // The server never answers, so the call's 200 ms deadline has to end it before the client's own
  // longer limit does.
  auto r = client.Me(CallContext::WithTimeout(milliseconds(200)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(), "network error: context deadline exceeded");

  api.ClearRequests();
  // A negative timeout puts the deadline in the past. The call must then fail without sending,
  // which the zero count proves because the record was cleared just before.
  auto past = client.Me(CallContext::WithTimeout(milliseconds(-1)));
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(api.RequestCount(), 0u);
}

TEST_F(ClientTest, CancelFromAnotherThreadEndsTheRequest) {
  api.SetReply("GET", "/me", FakeHTTPReply::Hang());
  auto scope = Scope::NewRoot();
  // Lets the canceller leave its loop if Me returns before any request arrives. Without it the
  // join below could wait forever.
  std::atomic<bool> stop{false};
  // Waits until the server has recorded the request, so the cancel hits a call in flight and not
  // one that has yet to start.
  std::thread canceller([&] {
    while (!stop && api.RequestCount() == 0) std::this_thread::sleep_for(milliseconds(5));
    scope->Cancel();
  });
  // Has no deadline, so a prompt end can come only from the cancel.
  auto r = client.Me(CallContext{scope, std::nullopt});
  stop = true;
  // Must come before the fatal assertion: ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "network error: context canceled");

  api.ClearRequests();
  // A cancelled scope stays cancelled, so a later call with it fails at once and sends nothing.
  auto again = client.Me(CallContext{scope, std::nullopt});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrCanceled));
  EXPECT_EQ(api.RequestCount(), 0u);
}

TEST(ClientTransport, ClosedConnectionsAreNetworkErrors) {
  FakeCloudAPI api;
  api.SetReply("GET", "/me", FakeHTTPReply::Close());
  Client c = New(api.BaseURL(), "");
  auto closed = c.Me(ctx());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrTransport)) << closed.error().Message();

  // Taken while the server still runs. After Stop nothing listens on that port, so this second
  // case fails while connecting, whereas the first one fails after the request was accepted.
  std::string url = api.BaseURL();
  api.Stop();
  auto refused = New(url, "").Me(ctx());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrTransport)) << refused.error().Message();
}

// A server that takes a request and closes the connection without an answer (after spending a
// refresh token, say) hears of it once: the closed connection is the caller's error, never a
// second request from the HTTP layer.
TEST(ClientTransport, AConnectionClosedBeforeTheAnswerIsOneRequest) {
  struct Case {
    const char* name;
    FakeHTTPReply reply;
  };
  const Case closes[] = {{"closed in order", FakeHTTPReply::Drop()}, {"reset", FakeHTTPReply::Close()}};
  struct Op {
    const char* name;
    std::string method, path;
    // Result<void> gives operations with different result types one signature; the lambdas pass on
    // the error and drop the value.
    std::function<Result<void>(const Client&)> run;
  };
  const Op ops[] = {
      {"refresh", "POST", "/cli/token/refresh",
       [](const Client& c) -> Result<void> {
         auto r = c.TokenRefresh(ctx(), "r-1");
         if (!r) return r.error();
         return {};
       }},
      {"profile", "GET", "/me",
       [](const Client& c) -> Result<void> {
         auto r = c.Me(ctx());
         if (!r) return r.error();
         return {};
       }},
      {"switch without a body", "POST", "/orgs/org-b/switch",
       [](const Client& c) { return c.SwitchOrg(ctx(), "org-b"); }},
  };
  // Two ways of closing times three operations gives six rounds. POST with a body, GET and POST
  // without a body are all covered because an HTTP layer may treat them differently when it
  // decides on a re-send.
  for (const Case& close : closes) {
    for (const Op& op : ops) {
      SCOPED_TRACE(std::string(close.name) + " / " + op.name);
      // A new server per round keeps the arrival count and the replies of one round out of the
      // next.
      FakeCloudAPI api;
      api.SetReply(op.method, op.path, close.reply);
      // Another call on the same client first, so a kept connection could exist.
      api.SetReply("GET", "/api/orgs", FakeHTTPReply::JSON(200, R"({"orgs":[]})"));
      const Client c = New(api.BaseURL(), "tok-1");
      ASSERT_TRUE(c.ListOrgs(ctx()));
      Result<void> r = op.run(c);
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsNetworkError(r.error())) << r.error().Message();
      // A re-send would have gone out before the call returned; one more call behind it makes
      // sure the fake has read whatever came before.
      ASSERT_TRUE(c.ListOrgs(ctx()));
      int arrivals = 0;
      // The comparison adds 1 for a match and 0 otherwise, so the ListOrgs calls made around the
      // operation are not counted.
      for (const FakeHTTPRequest& q : api.Requests()) arrivals += q.path == op.path;
      EXPECT_EQ(arrivals, 1);
      for (const FakeHTTPRequest& q : api.Requests()) {
        if (q.method == "GET") {
          EXPECT_FALSE(q.Header("Content-Type").has_value()) << q.path;
          EXPECT_TRUE(q.body.isEmpty()) << q.path;
        }
      }
    }
  }
}

// ---- redirects ----

TEST_F(ClientTest, SameOriginRedirectIsFollowedWithTheToken) {
  // Status 307 requires the same method and body on the new address, so the second request must
  // again be a POST with the refresh token in it. The token header may go along because scheme,
  // host and port are unchanged.
  api.SetReply("POST", "/cli/token/refresh",
               FakeHTTPReply::Redirect(307, api.BaseURL() + "/v2/cli/token/refresh"));
  api.SetReply("POST", "/v2/cli/token/refresh", FakeHTTPReply::JSON(200, R"({"access_token":"moved"})"));
  auto r = client.TokenRefresh(ctx(), "R");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->AccessToken, "moved");
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, R"({"refresh_token":"R"})");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok-1");
}

TEST_F(ClientTest, RedirectToAnotherOriginIsAnAPIError) {
  FakeCloudAPI other;
  // The other server would answer with success, so a redirect that was followed would show up as
  // an unexpected good result as well as in its request count.
  other.SetHandler([](const FakeHTTPRequest&) { return FakeHTTPReply::JSON(200, R"({"user_id":"evil"})"); });
  const std::string otherPort = std::to_string(other.Port());
  struct Case {
    int status;
    std::string location;
  } cases[] = {
      {302, other.BaseURL() + "/me"},                            // other port
      {307, "http://localhost:" + std::to_string(api.Port()) + "/me"},  // other host name
      {301, "https://127.0.0.1:" + std::to_string(api.Port()) + "/me"},  // other scheme
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    api.SetReply("GET", "/me", FakeHTTPReply::Redirect(c.status, c.location));
    auto r = client.Me(ctx());
    ASSERT_FALSE(r);
    // The unfollowed redirect is returned as an API error with its own 3xx status. Its body is
    // empty, so the text ends right after the colon and space.
    EXPECT_EQ(APIStatus(r.error()), c.status);
    EXPECT_EQ(r.error().Message(), "/me: HTTP " + std::to_string(c.status) + ": ");
  }
  EXPECT_EQ(other.RequestCount(), 0u);
}

TEST_F(ClientTest, RedirectLoopStops) {
  api.SetReply("GET", "/me", FakeHTTPReply::Redirect(302, "/me"));
  auto r = client.Me(ctx());
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNetworkError(r.error()));
  // The first request plus ten followed redirects. The eleventh redirect is not followed, and the
  // call ends as a network error and not as an API error with status 302.
  EXPECT_EQ(api.RequestCount(), 11u);
}

}  // namespace
}  // namespace quibo::serverapi
