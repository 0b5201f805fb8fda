#include "proxyrun/rtsp_auth.h"

#include <gtest/gtest.h>

#include <string>

namespace quibo::proxyrun {
namespace {

TEST(DroneRTSPAddr, Table) {
  struct Case {
    std::string in;
    std::string hostPort, path, user, pass;
    std::string error;  // empty: no error
  };
  const Case cases[] = {
      {"  192.168.1.20:554  ", "192.168.1.20:554", "", "", "", ""},
      {"", "", "", "", "", ""},
      {"cam.local:8554", "cam.local:8554", "", "", "", ""},
      {"RTSP://cam:554", "cam:554", "", "", "", ""},
      {"rtsp://cam:554/live?channel=1", "cam:554", "/live", "", "", ""},
      {"rtsp://admin:p%40ss@cam:554/stream%201", "cam:554", "/stream 1", "admin", "p@ss", ""},
      {"rtsp://u:pa\"ss@cam:554/x", "cam:554", "/x", "u", "pa\"ss", ""},
      {"rtsp://[fe80::1]:554/x", "[fe80::1]:554", "/x", "", "", ""},
      {"rtsp://cam/live", "", "", "", "", "URL host must include port (e.g. rtsp://host:554/path)"},
      {"http://cam:80/x", "", "", "", "", "unsupported scheme \"http\" (want rtsp)"},
      {"rtsp://u\"x:p@cam:554/x", "", "", "", "",
       "double-quote not allowed in a reflected auth challenge parameter"},
      {"rtsp://cam:554/a%22b", "", "", "", "",
       "double-quote not allowed in a reflected auth challenge parameter"},
      {"rtsp://u:p%0D%0A@cam:554/x", "", "", "", "",
       "control character not allowed in drone RTSP address"},
      {"rtsp://cam:554/a%0Db", "", "", "", "", "control character not allowed in drone RTSP address"},
      {"justahost", "", "", "", "",
       "must be host:port or rtsp://[user:pass@]host:port[/path] (got \"justahost\"): address "
       "justahost: missing port in address"},
      {":554", "", "", "", "",
       "must be host:port or rtsp://[user:pass@]host:port[/path] (got \":554\")"},
  };
  for (const auto& c : cases) {
    auto r = ParseDroneRTSPAddr(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->hostPort, c.hostPort) << c.in;
    EXPECT_EQ(r->path, c.path) << c.in;
    EXPECT_EQ(r->user, c.user) << c.in;
    EXPECT_EQ(r->pass, c.pass) << c.in;
  }
}

// The typed text must not come back with its password in an error.
TEST(DroneRTSPAddr, ErrorsNeverEchoThePassword) {
  for (const char* in : {"rtsp://admin:hunter2@/live", "admin:hunter2@cam:1:2", "rtsp://admin:hunter2@cam",
                         "rtsp://admin:hunter2@cam:99999999999/x",
                         "rtsp://admin:hu?nter2@cam:554/x", "rtsp://adm/in:hunter2@:554"}) {
    auto r = ParseDroneRTSPAddr(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().Message().find("hunter2"), std::string::npos) << r.error().Message();
  }
}

// RFC 2617, section 3.5.
TEST(RTSPAuth, DigestMatchesTheRFC2617Example) {
  auto s = newRTSPAuthState(
      "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->qop(), "auth");
  const std::string h =
      s->digestHeader("GET", "/dir/index.html", "Mufasa", "Circle Of Life", "0a4f113b", 1);
  EXPECT_EQ(h,
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
            "response=\"6629fae49393a05397450978507c4ef1\", qop=auth, nc=00000001, "
            "cnonce=\"0a4f113b\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  // RFC 2069 form (no qop): response = MD5(HA1:nonce:HA2).
  auto plain = newRTSPAuthState("Digest realm=\"r\", nonce=\"n\"");
  ASSERT_TRUE(plain.has_value());
  const std::string ha1 = md5Hex("u:r:p"), ha2 = md5Hex("DESCRIBE:rtsp://c/x");
  EXPECT_EQ(*plain->authorizationHeader("DESCRIBE", "rtsp://c/x", "u", "p"),
            "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"rtsp://c/x\", response=\"" +
                md5Hex(ha1 + ":n:" + ha2) + "\"");
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(RTSPAuth, ChallengeTable) {
  struct Case {
    const char* name;
    std::string challenge;
    std::string scheme;  // empty: an error
    std::string error;
  };
  const Case cases[] = {
      {"basic", "Basic realm=\"cam\"", "basic", ""},
      {"basic then digest", "Basic realm=\"cam\"\nDigest realm=\"cam\", nonce=\"abc\"", "digest", ""},
      {"SHA-256 first, MD5 next",
       "Digest realm=\"cam\", nonce=\"a\", algorithm=SHA-256\nDigest realm=\"cam\", nonce=\"b\", "
       "algorithm=MD5",
       "digest", ""},
      {"SHA-256 only, Basic offered", "Digest realm=\"c\", nonce=\"a\", algorithm=SHA-256\nBasic realm=\"c\"",
       "basic", ""},
      {"SHA-256 only", "Digest realm=\"c\", nonce=\"a\", algorithm=SHA-256", "",
       "digest algorithm \"SHA-256\" not supported (only MD5)"},
      {"auth-int only", "Digest realm=\"c\", nonce=\"a\", qop=\"auth-int\"", "",
       "digest qop=\"auth-int\" not supported (only unqualified \"auth\")"},
      {"no nonce", "Digest realm=\"c\"", "", "digest challenge missing nonce"},
      {"quote in nonce", "Digest realm=\"c\", nonce=abc\"def", "",
       "digest challenge: double-quote not allowed in a reflected auth challenge parameter"},
      {"other schemes", "Bearer x\nNegotiate", "", "no supported auth scheme in challenge: \"Bearer x\\nNegotiate\""},
  };
  for (const auto& c : cases) {
    auto s = newRTSPAuthState(c.challenge);
    if (c.scheme.empty()) {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().Message();
    EXPECT_EQ(s->scheme(), c.scheme) << c.name;
  }
  auto sha = newRTSPAuthState(cases[2].challenge);
  EXPECT_EQ(sha->nonce(), "b") << "the MD5 challenge's nonce";
}

TEST(RTSPAuth, NonceCountRunsPerStateAndBasicIsBase64) {
  auto s = newRTSPAuthState("Digest realm=\"r\", nonce=\"n\", qop=auth");
  ASSERT_TRUE(s.has_value());
  for (int i = 1; i <= 3; ++i) {
    auto h = s->authorizationHeader("OPTIONS", "rtsp://c/x", "u", "p");
    ASSERT_TRUE(h.has_value());
    EXPECT_NE(h->find("nc=0000000" + std::to_string(i)), std::string::npos) << *h;
  }
  auto fresh = newRTSPAuthState("Digest realm=\"r\", nonce=\"m\", qop=auth");
  EXPECT_NE(fresh->authorizationHeader("OPTIONS", "rtsp://c/x", "u", "p")->find("nc=00000001"),
            std::string::npos);
  auto b = newRTSPAuthState("Basic realm=\"r\"");
  EXPECT_EQ(*b->authorizationHeader("DESCRIBE", "rtsp://c/x", "Aladdin", "open sesame"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(RTSPAuth, ParamsAndScheme) {
  auto p = parseAuthParams("realm=\"a, b\", nonce=xyz , opaque=\"o\",stale=FALSE, realm=\"c\"");
  EXPECT_EQ(p["realm"], "c") << "a later duplicate wins";
  EXPECT_EQ(p["nonce"], "xyz");
  EXPECT_EQ(p["opaque"], "o");
  EXPECT_EQ(p["stale"], "FALSE");
  auto [scheme, rest] = splitAuthScheme("  DIGEST realm=\"x\" ");
  EXPECT_EQ(scheme, "digest");
  EXPECT_EQ(rest, "realm=\"x\"");
  EXPECT_EQ(randomHex(8)->size(), 16u);
}

}  // namespace
}  // namespace quibo::proxyrun
