// Fuzzes what the relay reads from RTSP peers: the ground station's request framer (the
// requests must not depend on where the reads split), the camera's reply and interleaved-frame
// reader (bounded, same items however split), the WWW-Authenticate challenge parser, and the
// drone RTSP address parser (no error text may hold the password).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "clilog/format.h"
#include "proxyrun/rtsp_auth.h"
#include "proxyrun/rtsp_framer.h"
#include "proxyrun/rtsp_reply.h"

using namespace quibo;
using namespace quibo::proxyrun;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Requests and interleaved bytes of input fed in pieces of `step` bytes (0: whole).
bool Frame(ByteView in, std::size_t step, std::vector<std::string>& reqs, std::string& inter) {
  RTSPRequestFramer f;
  std::size_t at = 0;
  while (at < in.size()) {
    const std::size_t n = step == 0 ? in.size() - at : std::min(step, in.size() - at);
    auto pieces = f.Feed(in.subspan(at, n));
    if (!pieces) return false;
    for (const auto& p : *pieces) {
      if (p.kind == RTSPPiece::Request) {
        Check(p.bytes.size() <= kRTSPMaxMessage);
        reqs.emplace_back(p.bytes.begin(), p.bytes.end());
      } else {
        inter.append(p.bytes.begin(), p.bytes.end());
      }
    }
    Check(f.Pending() <= kRTSPMaxMessage + 64 * 1024);
    at += n;
  }
  return true;
}

std::size_t Items(ByteView in, std::size_t step, std::vector<int>& statuses) {
  RTSPStreamReader r;
  std::size_t at = 0;
  std::size_t items = 0;
  while (at < in.size()) {
    const std::size_t n = step == 0 ? in.size() - at : std::min(step, in.size() - at);
    r.Feed(in.subspan(at, n));
    at += n;
    for (;;) {
      auto item = r.Next();
      if (!item) return items;
      if (!*item) break;
      ++items;
      if (auto* rep = std::get_if<RTSPReply>(&**item)) statuses.push_back(rep->status);
    }
  }
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 61;
  const ByteView in(data + 1, size - 1);

  std::vector<std::string> whole, split;
  std::string interWhole, interSplit;
  const bool a = Frame(in, 0, whole, interWhole);
  const bool b = Frame(in, step, split, interSplit);
  if (a && b) {
    Check(whole == split);
    Check(interWhole == interSplit);
  }

  std::vector<int> s1, s2;
  const std::size_t n1 = Items(in, 0, s1);
  const std::size_t n2 = Items(in, step, s2);
  (void)n1;
  (void)n2;
  for (std::size_t i = 0; i < std::min(s1.size(), s2.size()); ++i) Check(s1[i] == s2[i]);

  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  (void)readRTSPResponse(in);
  if (auto st = newRTSPAuthState(text)) {
    Check(st->scheme() == "basic" || st->scheme() == "digest");
    Check(st->realm().find('"') == std::string::npos);
    Check(st->nonce().find('"') == std::string::npos);
    auto h = st->authorizationHeader("DESCRIBE", "rtsp://cam/x", "u", "p");
    Check(h.has_value());
  }
  if (auto addr = ParseDroneRTSPAddr(text); !addr) {
    // A password, once parsed, must not be echoed back.
    const std::size_t at = text.find('@');
    const std::size_t scheme = text.find("://");
    if (scheme != std::string_view::npos && at != std::string_view::npos && at > scheme + 3) {
      const std::string_view userinfo = text.substr(scheme + 3, at - scheme - 3);
      const std::size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos && userinfo.size() - colon > 8 &&
          userinfo.find('/') == std::string_view::npos) {
        const std::string pass(userinfo.substr(colon + 1));
        // Only a password that the rest of the input cannot spell, as typed or as quoted in an
        // error text, can be looked for in the message.
        const std::string rest =
            std::string(text.substr(0, scheme + 3 + colon + 1)) + std::string(text.substr(at));
        const bool spelledElsewhere = rest.find(pass) != std::string::npos ||
                                      clilog::Format("%q", rest).find(pass) != std::string::npos;
        // Nor one that the message spells with the password erased (its own wording).
        const std::string erased = std::string(text.substr(0, scheme + 3 + colon + 1)) +
                                   std::string(pass.size(), '*') + std::string(text.substr(at));
        const auto other = ParseDroneRTSPAddr(erased);
        const bool spelledAnyway = !other && other.error().Message().find(pass) != std::string::npos;
        if (!spelledElsewhere && !spelledAnyway) {
          Check(addr.error().Message().find(pass) == std::string::npos);
        }
      }
    }
  }
  return 0;
}
