/*
 * Pins down which addresses may reach a browser, how the wrapper around a launcher passes on
 * refusals and launch errors, and how random bytes become the state string. The URL check is
 * tested directly and then through GuardedOpener, whose launcher here is a lambda that records or
 * fails, so no real browser starts. GenerateState accepts its random source as an argument, which
 * lets the tests fix its output or make it fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cliauth/cliauth.h"

namespace quibo::cliauth {
namespace {

TEST(CheckBrowserURL, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://accounts.example.com/o/oauth2/auth?x=1&y=%20", true},
      {"HTTPS://accounts.example.com/", true},
      {"http://127.0.0.1:8080/authorize", true},
      {"http://127.8.9.10/authorize", true},
      {"http://localhost:1234/x", true},
      {"http://[::1]:1234/x", true},
      {"http://accounts.example.com/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://localhost.evil.example/", false},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"file://server/share/x.exe", false},
      {"\\\\server\\share\\setup.exe", false},
      {"C:\\Windows\\notepad.exe", false},
      {"javascript:alert(1)", false},
      {"ms-settings:privacy", false},
      {"ftp://example.com/", false},
      {"https:///nohost", false},
      {"https://example.com/\\..\\x", false},
      {"https://exa mple.com/", false},
      {"https://example.com/\n", false},
      {"", false},
      {"/relative/path", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = CheckBrowserURL(c.url);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrUnsafeBrowserURL));
    }
  }
}

TEST(GuardedOpener, UnsafeURLFailsUnlaunched) {
  std::vector<std::string> launched;
  BrowserOpener open = GuardedOpener([&](const std::string& url) -> Result<void> {
    launched.push_back(url);
    return {};
  });
  auto bad = open("file:///etc/passwd");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrUnsafeBrowserURL));
  EXPECT_NE(bad.error().Message().find("file:///etc/passwd"), std::string::npos);
  EXPECT_TRUE(launched.empty());

  EXPECT_TRUE(open("https://example.com/sign-in").has_value());
  EXPECT_EQ(launched, std::vector<std::string>{"https://example.com/sign-in"});
}

TEST(GuardedOpener, LaunchFailureIsReturned) {
  BrowserOpener open = GuardedOpener(
      [](const std::string&) -> Result<void> { return Error::New("no handler for https"); });
  auto r = open("https://example.com/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "no handler for https");
}

TEST(GenerateState, HexOfSixteenRandomBytes) {
  auto counting = [](std::span<std::uint8_t> out) -> Result<void> {
    // Byte i becomes i * 17, so 1 gives 0x11 and 15 gives 255, still within a byte. Byte 0 must
    // print as "00", which catches lost zero padding.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 17);
    return {};
  };
  auto s = GenerateState(counting);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "00112233445566778899aabbccddeeff");

  auto a = GenerateState();
  auto b = GenerateState();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 128 random bits practically never match, so equal strings would point to a
  // constant default source.
  EXPECT_NE(*a, *b);
}

TEST(GenerateState, RandomFailureIsWrapped) {
  auto broken = [](std::span<std::uint8_t>) -> Result<void> {
    return Error::New("no entropy");
  };
  auto s = GenerateState(broken);
  ASSERT_FALSE(s.has_value());
  // The cause stays readable in the text while the error still matches the sentinel.
  EXPECT_EQ(s.error().Message(), "cliauth: generate state: no entropy");
  EXPECT_TRUE(s.error().Is(ErrGenerateState));
}

}  // namespace
}  // namespace quibo::cliauth
