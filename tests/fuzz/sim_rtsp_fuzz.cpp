// Fuzzes the test camera's request reading and the video pull's response reading: the input is
// read whole and in pieces whose sizes come from the input; both readings must give the same
// requests (or the same error), the reader never holds much more than one line, and a client
// RTP port, when one is found, is a valid port named in the header.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/rtsp_request.h"
#include "videofeed/videofeed.h"

using namespace quibo;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::vector<std::string> items;
  std::string error;
};

template <typename Read>
Outcome Run(std::string_view in, bool skipInterleaved, std::size_t step, Read read) {
  rtsp::MessageReader r(skipInterleaved);
  Outcome o;
  for (std::size_t i = 0; i < in.size() && o.error.empty(); i += step) {
    r.Append(in.substr(i, step));
    Check(r.Buffered() <= rtsp::MaxMessageLineBytes + 1 + step);
    while (o.error.empty() && read(r, o)) {
    }
  }
  return o;
}

bool ReadRequest(rtsp::MessageReader& r, Outcome& o) {
  auto q = simulator::readRTSPRequest(r);
  if (!q) {
    o.error = q.error().Message();
    return false;
  }
  if (!*q) return false;
  const auto& req = **q;
  o.items.push_back(req.method + " " + req.url + " " + req.cseq);
  if (auto t = req.headers.find("transport"); t != req.headers.end()) {
    if (auto p = simulator::parseClientRTPPort(t->second)) {
      Check(*p >= 1 && *p <= 65535);
      std::string lower = t->second;
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      Check(lower.find("client_port=" + std::to_string(*p)) != std::string::npos ||
            lower.find("client_port=0") != std::string::npos);
    }
  }
  return true;
}

bool ReadResponse(rtsp::MessageReader& r, Outcome& o) {
  auto h = videofeed::readResponse(r);
  if (!h) {
    o.error = h.error().Message();
    return false;
  }
  if (!*h) return false;
  std::string s;
  for (const auto& [k, v] : **h) s += k + "=" + v + ";";
  o.items.push_back(s);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 61;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  for (bool server : {true, false}) {
    auto read = server ? ReadRequest : ReadResponse;
    const Outcome whole = Run(in, server, in.size() + 1, read);
    const Outcome pieces = Run(in, server, step, read);
    Check(whole.items == pieces.items);
    Check(whole.error == pieces.error);
  }
  if (size > 1) (void)simulator::parseClientRTPPort(std::string(in));
  return 0;
}
