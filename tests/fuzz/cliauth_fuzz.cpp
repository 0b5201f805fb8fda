// The sign-in listener's request reader and routes over arbitrary bytes, and the check of the
// server's sign-in page address.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cliauth/cliauth.h"
#include "cliauth/loopback.h"
#include "cliauth/pages.h"
#include "cliauth/request.h"

using namespace quibo;
using namespace quibo::cliauth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  ParseResult r = ParseRequest(in);
  switch (r.Status) {
    case ParseStatus::Complete: {
      if (r.Consumed == 0 || r.Consumed > size || r.Consumed > kMaxRequestHead) std::abort();
      if (r.Req.Path.empty() || r.Req.Method.empty()) std::abort();
      // The head alone parses to the same request.
      ParseResult again = ParseRequest(in.first(r.Consumed));
      if (again.Status != ParseStatus::Complete || again.Consumed != r.Consumed ||
          again.Req.Path != r.Req.Path || again.Req.Query != r.Req.Query) {
        std::abort();
      }
      int offered = 0;
      auto router = CallbackRouter("fuzz-state", [&](LoopbackResult res) {
        ++offered;
        if (res.Err.has_value() == !res.Handle.empty()) std::abort();
      });
      httpsec::Response w;
      router(r.Req, w);
      if (!w.Header("Referrer-Policy")) std::abort();
      if (offered != (r.Req.Path == "/callback" ? 1 : 0)) std::abort();
      std::string bytes = SerializeResponse(w, r.Req.Method == "HEAD");
      if (bytes.rfind("HTTP/1.1 ", 0) != 0) std::abort();
      break;
    }
    case ParseStatus::Malformed:
    case ParseStatus::TooLarge:
      if (r.ErrorStatus < 400 || r.Reason.empty()) std::abort();
      break;
    case ParseStatus::Incomplete:
      if (size >= kMaxRequestHead) std::abort();
      break;
  }

  std::string text(reinterpret_cast<const char*>(data), size);
  if (CheckBrowserURL(text)) {
    // Whatever passes is an http(s) URL with an authority and nothing a URL reader could take
    // another way.
    std::string lower;
    for (char c : text.substr(0, 8)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower.rfind("https://", 0) != 0 && lower.rfind("http://", 0) != 0) std::abort();
    if (text.find_first_of(" \t\r\n\\") != std::string::npos) std::abort();
  }
  std::string escaped = EscapeHTML(text);
  if (escaped.find('<') != std::string::npos || escaped.find('"') != std::string::npos) std::abort();
  return 0;
}
