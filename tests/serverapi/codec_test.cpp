/*
 * Checks the pure functions beneath the client without a server: encoding requests, decoding
 * replies, forming errors, escaping ids and joining URLs. Encoders are compared as exact text, so
 * key order counts. Decoders take a view of the bytes and return a Result whose failures carry
 * ErrDecodeResponse, while DecodeAPIError returns a plain value and accepts any body. The error
 * tests then follow a status or cause through AsError and Wrap.
 */
#include <gtest/gtest.h>

#include <string>

#include "serverapi/codec.h"
#include "serverapi/errors.h"
#include "serverapi/path.h"

namespace quibo::serverapi {
namespace {

// Does not own the bytes. In calls such as view("...") the temporary string lives until the end of
// the full expression, long enough for the decode; storing the view in a variable would leave it
// dangling.
ByteView view(const std::string& s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(Encode, ExchangeRequestOmitsEmptyKeysInFixedOrder) {
  ExchangeRequest r;
  r.Code = "c1";
  r.State = "s\"1";
  r.Factor = "google";
  r.UserAgent = "quibo-desktop";
  EXPECT_EQ(*EncodeExchangeRequest(r),
            R"({"code":"c1","state":"s\"1","factor":"google","user_agent":"quibo-desktop"})");
  // Every field is empty, so every key is dropped, the factor included: this layer fills in no
  // defaults.
  EXPECT_EQ(*EncodeExchangeRequest({}), "{}");
}

TEST(Encode, OtherRequests) {
  EXPECT_EQ(*EncodeLoginInitRequest({"http://127.0.0.1:5/callback", "ab"}),
            R"({"redirect_uri":"http://127.0.0.1:5/callback","state":"ab"})");
  // Unlike the exchange request, the paste request writes its key even when the value is empty.
  EXPECT_EQ(*EncodeExchangePasteRequest({""}), R"({"code":""})");
  EXPECT_EQ(*EncodeRefreshRequest({"r1"}), R"({"refresh_token":"r1"})");
}

TEST(Decode, TokenPairReadsEveryMemberAndIgnoresUnknown) {
  auto r = DecodeTokenPair(view(
      R"({"access_token":"a","access_token_expires_at":1700000000,"refresh_token":"r",)"
      R"("refresh_token_expires_at":9007199254740993,"user_id":"u","email":"e@x","extra":[1]})"));
  ASSERT_TRUE(r) << r.error().Message();
  // 9007199254740993 is 2^53 + 1, which a double cannot hold and would round to 9007199254740992.
  // The value therefore has to be read as an integer all the way.
  EXPECT_EQ(*r, (TokenPair{"a", 1700000000, "r", 9007199254740993LL, "u", "e@x"}));
}

TEST(Decode, BodyForms) {
  // The rules behind the rows: a blank body or null gives defaults, a null member counts as
  // absent, and anything after the first complete value is ignored. A wrong type or a cut-off
  // object fails the whole decode.
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string access;  // when ok
  } cases[] = {
      {"empty body", "", true, ""},
      {"blank body", " \r\n", true, ""},
      {"null", "null", true, ""},
      {"garbage after first value", R"({"access_token":"first"} {"access_token":"second"})", true,
       "first"},
      {"text after value", R"({"access_token":"x"}trailing)", true, "x"},
      {"not JSON", "<html>", false, ""},
      {"array", "[1]", false, ""},
      {"wrong member type", R"({"access_token":5})", false, ""},
      {"fractional integer", R"({"access_token_expires_at":1.5})", false, ""},
      {"null member", R"({"access_token":null})", true, ""},
      {"truncated", R"({"access_token":"a")", false, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeTokenPair(view(c.body));
    // Fatal, because the branches below read the value or the error according to c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r->AccessToken, c.access) << c.name;
    } else {
      EXPECT_TRUE(r.error().Is(ErrDecodeResponse)) << c.name;
      EXPECT_EQ(r.error().Message().rfind("decode response: ", 0), 0u) << r.error().Message();
    }
  }
}

TEST(Decode, DeploymentNameComesFromLabelAndTimesAreRFC3339) {
  auto r = DecodeDeploymentList(view(
      R"({"deployments":[{"id":"d1","tenant_id":"t","label":"Field A","name":"ignored",)"
      R"("status":"active","paired_side":"drone","tier":"pro","created_at":"2024-05-01T10:00:00.5+02:00",)"
      R"("access_team_names":["ops","qa"]},{"id":"d2","created_at":null}]})"));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  const Deployment& d = (*r)[0];
  EXPECT_EQ(d.Name, "Field A");
  EXPECT_EQ(d.Status, "active");
  EXPECT_EQ(d.PairedSide, "drone");
  EXPECT_EQ(d.AccessTeamNames, (std::vector<std::string>{"ops", "qa"}));
  ASSERT_TRUE(d.CreatedAt);
  // The fraction .5 becomes 500000000 nanoseconds and the offset +02:00 becomes 7200 seconds.
  // "name" in the same entry is ignored in favour of "label".
  EXPECT_EQ(*d.CreatedAt, Time::FromCivil(2024, 5, 1, 10, 0, 0, 500000000, 7200));
  // A null time means "not set" and is no error, whereas the date without a time of day further
  // down is rejected.
  EXPECT_FALSE((*r)[1].CreatedAt);

  auto bad = DecodeDeploymentList(view(R"({"deployments":[{"id":"d1","created_at":"2024-05-01"}]})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrDecodeResponse));
}

TEST(Decode, ListsWithoutTheirMemberAreEmpty) {
  EXPECT_TRUE(DecodeOrgList(view("{}"))->empty());
  EXPECT_TRUE(DecodeAssetList(view(R"({"assets":null})"))->empty());
  EXPECT_TRUE(DecodeDeploymentList(view(""))->empty());
  // Missing or null gives an empty list, but a member of the wrong type is an error, so a changed
  // reply format is not mistaken for "no organisations".
  EXPECT_FALSE(DecodeOrgList(view(R"({"orgs":{}})")));
}

TEST(Decode, OtherReplies) {
  auto me = DecodeMeResponse(view(
      R"({"user_id":"u","email":"e","display_name":"D","memberships":[{"org_id":"o","tenant_id":"t","team_id":"m","role":"admin"}]})"));
  ASSERT_TRUE(me);
  EXPECT_EQ(*me, (MeResponse{"u", "e", "D", {{"o", "t", "m", "admin"}}}));

  auto orgs = DecodeOrgList(view(
      R"({"orgs":[{"id":"o","name":"N","tier":"free","billing_email":"b","created_at":"2023-01-02T03:04:05Z"}]})"));
  ASSERT_TRUE(orgs);
  EXPECT_EQ(*orgs, (std::vector<Org>{{"o", "N", "free", "b", Time::FromCivil(2023, 1, 2, 3, 4, 5)}}));

  auto ci = DecodeConnectionInfo(view(R"({"server_address":"relay:9000","session_id_hex":"0a","api_key_hex":"ff"})"));
  EXPECT_EQ(*ci, (ConnectionInfo{"relay:9000", "0a", "ff"}));

  auto sd = DecodeSDImportResult(view(R"({"asset_id":"a","records":10,"imported":8,"skipped":2,"truncated":true})"));
  EXPECT_EQ(*sd, (SDImportResult{"a", 10, 8, 2, true}));
  // Text is not converted to a boolean; the decode fails instead.
  EXPECT_FALSE(DecodeSDImportResult(view(R"({"truncated":"yes"})")));

  auto li = DecodeLoginInitResponse(view(
      R"({"browser_url":"https://b","paste_url":"https://p","poll_handle":"h","expires_at":"2030-01-01T00:00:00Z"})"));
  ASSERT_TRUE(li);
  EXPECT_EQ(li->BrowserURL, "https://b");
  EXPECT_EQ(li->ExpiresAt, Time::FromCivil(2030, 1, 1));
}

// An error object with a code or a message supplies both fields. Otherwise top-level "message" is
// preferred to a top-level "error" string, and no server code is set. A member of an unexpected
// type leaves both empty, as with message 5, where the good "error" text is not used either. No
// body makes this decoder fail.
TEST(APIErrorDecode, MessageForms) {
  struct Case {
    const char* name;
    int code;
    std::string body;
    std::string message;
    std::string server_code;
  } cases[] = {
      {"nested", 404, R"({"error":{"code":"org_missing","message":"no such org"}})", "no such org",
       "org_missing"},
      {"nested code only", 400, R"({"error":{"code":"bad"}})", "", "bad"},
      {"nested both empty falls to flat", 400, R"({"error":{"code":"","message":""},"message":"m"})",
       "", ""},
      {"flat message", 401, R"({"message":"token expired","error":"unauthorized"})",
       "token expired", ""},
      {"flat error only", 401, R"({"error":"unauthorized"})", "unauthorized", ""},
      {"flat non-text message", 401, R"({"message":5,"error":"x"})", "", ""},
      {"not JSON", 401, "denied", "", ""},
      {"array", 500, "[]", "", ""},
  };
  for (const auto& c : cases) {
    APIError e = DecodeAPIError(c.code, "/api/orgs", view(c.body));
    EXPECT_EQ(e.Code, c.code) << c.name;
    EXPECT_EQ(e.Endpoint, "/api/orgs") << c.name;
    // The raw body is kept even when a message was found in it.
    EXPECT_EQ(e.Body, c.body) << c.name;
    EXPECT_EQ(e.Message, c.message) << c.name;
    EXPECT_EQ(e.ServerCode, c.server_code) << c.name;
  }
}

TEST(APIErrorDecode, BodyKeptTo4096Bytes) {
  std::string big(5000, 'x');
  APIError e = DecodeAPIError(500, "/me", view(big));
  // Of the 5000 bytes the first 4096 are kept, with no mark for the cut. This limit on storage is
  // separate from the 200 bytes shown in the error text.
  EXPECT_EQ(e.Body, std::string(4096, 'x'));
}

TEST(APIErrorText, Forms) {
  APIError withMessage{404, "/orgs/o1/switch", "{}", "no such org", "org_missing"};
  // With a message present, neither the raw body nor the server code "org_missing" appears in the
  // text.
  EXPECT_EQ(withMessage.Error(), "/orgs/o1/switch: no such org (HTTP 404)");
  EXPECT_TRUE(withMessage.IsNotFound());
  EXPECT_FALSE(withMessage.IsAuth());

  APIError plain{500, "/me", std::string(300, 'b'), "", ""};
  EXPECT_EQ(plain.Error(), "/me: HTTP 500: " + std::string(200, 'b') + "\xE2\x80\xA6");
  // The boundary case: exactly 200 bytes are shown whole, and the ellipsis appears only when
  // something was cut.
  APIError exact{500, "/me", std::string(200, 'b'), "", ""};
  EXPECT_EQ(exact.Error(), "/me: HTTP 500: " + std::string(200, 'b'));
  EXPECT_TRUE((APIError{409, "/x", "", "", ""}).IsConflict());
}

TEST(ErrorChain, StatusSurvivesWrapping) {
  Error e = APIError{403, "/tenants/t/deployments", "", "forbidden", ""}.AsError();
  // Each Wrap puts its text in front, so the last one applied, "load", is read first. The typed
  // API error stays reachable underneath, which is why the status is still found after two wraps.
  Error wrapped = e.Wrap("list deployments").Wrap("load");
  EXPECT_EQ(wrapped.Message(), "load: list deployments: /tenants/t/deployments: forbidden (HTTP 403)");
  EXPECT_EQ(APIStatus(wrapped), 403);
  EXPECT_TRUE(IsAPIError(wrapped));
  EXPECT_FALSE(IsAuth(wrapped));
  EXPECT_TRUE(IsAuth(APIError{401, "/me", "", "", ""}.AsError().Wrap("probe")));
  EXPECT_FALSE(IsNetworkError(wrapped));

  Error plain = Error::New("something else");
  EXPECT_FALSE(APIStatus(plain).has_value());
  // A bare sentinel has no HTTP status, so the result is nullopt and not 0.
  EXPECT_FALSE(APIStatus(ErrTransport).has_value());

  // Is looks through both the wrap and the network error to the cause, so callers can ask for the
  // reason and the category independently.
  Error net = NetworkError{ErrDeadlineExceeded}.AsError().Wrap("me");
  EXPECT_EQ(net.Message(), "me: network error: context deadline exceeded");
  EXPECT_TRUE(net.Is(ErrDeadlineExceeded));
  EXPECT_TRUE(IsNetworkError(net));
  EXPECT_FALSE(IsAPIError(net));
  // A cause without one of the network sentinels is still a network error.
  EXPECT_TRUE(IsNetworkError(NetworkError{Error::New("boom")}.AsError()));
}

// Characters that would end or split a segment are escaped, while those legal inside one stay
// readable. "%" becomes %25, so an id that already looks escaped is not decoded into something
// else. Text beyond ASCII is escaped byte by byte: the two bytes C3 A9 give "%C3%A9".
TEST(Escape, PathSegment) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"dep-01_a.b~c", "dep-01_a.b~c"},
      {"$&+:=@", "$&+:=@"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"../x", "..%2Fx"},
      {"a b%", "a%20b%25"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePathSegment(c.id), c.want) << c.id;
}

// In the third row "/p/" and "//a/./b/../c/" give "/p/a/c/": doubled slashes merge, "." vanishes,
// "b/.." cancels out and the final slash stays. An escaped %2F is not treated as a separator,
// which is what keeps an escaped id in one segment.
TEST(URL, Join) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://h", "/me", "https://h/me"},
      {"https://h/prefix", "/me", "https://h/prefix/me"},
      {"https://h:8443/p/", "//a/./b/../c/", "https://h:8443/p/a/c/"},
      {"http://127.0.0.1:9", "/web/assets?kind=sensor", "http://127.0.0.1:9/web/assets?kind=sensor"},
      {"https://h", "/web/assets/a%2Fb/sd-import", "https://h/web/assets/a%2Fb/sd-import"},
  };
  for (const auto& c : cases) {
    auto u = BuildURL(c.base, c.path);
    ASSERT_TRUE(u) << c.base << c.path;
    // Compared in fully encoded form, so that a %2F decoded along the way would show up as a
    // difference.
    EXPECT_EQ(u->toString(QUrl::FullyEncoded).toStdString(), c.want) << c.base << c.path;
  }
  auto bad = BuildURL("http://[::1", "/me");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrBuildURL));
  EXPECT_EQ(bad.error().Message().rfind("build url: ", 0), 0u);
}

}  // namespace
}  // namespace quibo::serverapi
