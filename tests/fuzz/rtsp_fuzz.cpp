// Fuzzes the RTSP text operations with one input: the line splitter fed in pieces whose sizes
// come from the input (the lines and ports must not depend on where the reads split), both
// rewrites (no value without a match; the ports and URLs they write are where they claim),
// and the summary logger (output discarded).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clilog/clilog.h"
#include "rtsp/rtsp.h"

using namespace quibo;
using namespace quibo::rtsp;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool AtFold(std::string_view hay, std::size_t i, std::string_view lower) {
  if (i + lower.size() > hay.size()) return false;
  for (std::size_t j = 0; j < lower.size(); ++j) {
    if (Lower(hay[i + j]) != lower[j]) return false;
  }
  return true;
}

std::size_t CountFold(std::string_view hay, std::string_view lower) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < hay.size(); ++i) n += AtFold(hay, i, lower) ? 1 : 0;
  return n;
}

void FuzzParser(ByteView data) {
  Parser whole = NewParser();
  FeedResult all = whole.Feed(data);
  Parser pieces = NewParser();
  FeedResult split;
  std::size_t pos = 0, k = 0;
  while (pos < data.size()) {
    std::size_t n = 1 + data[k++ % data.size()] % 97;
    n = std::min(n, data.size() - pos);
    FeedResult f = pieces.Feed(data.subspan(pos, n));
    split.Lines.insert(split.Lines.end(), f.Lines.begin(), f.Lines.end());
    split.Ports.insert(split.Ports.end(), f.Ports.begin(), f.Ports.end());
    pos += n;
  }
  Check(all.Lines == split.Lines && all.Ports == split.Ports);
  Check(whole.Pending() == pieces.Pending());
  for (const std::string& l : all.Lines) {
    Check(l.find('\n') == std::string::npos && l.size() <= MaxLineBytes);
  }
}

void FuzzClientPort(ByteView data, std::size_t before, std::uint16_t from, std::uint16_t to) {
  std::string_view in = AsText(data);
  auto r = RewriteClientPort(data, from, to);
  if (before == 0) Check(!r.has_value());
  if (!r) return;
  std::string_view out = AsText(*r);
  Check(out != in);
  Check(out.find("client_port=" + std::to_string(to)) != std::string_view::npos);
  // The number of parameters stays.
  Check(CountFold(out, "client_port=") == before);
}

void FuzzURL(ByteView data) {
  const std::string_view upstream = "192.168.1.10:554";
  const std::string want = "rtsp://192.168.1.10:554";
  std::string_view in = AsText(data);
  auto r = RewriteRequestURL(data, upstream);
  if (in.find("rtsp://") == std::string_view::npos) Check(!r.has_value());
  if (!r) return;
  std::string_view out = AsText(*r);
  for (std::size_t at = out.find("rtsp://"); at != std::string_view::npos;
       at = out.find("rtsp://", at + 1)) {
    Check(out.substr(at, want.size()) == want);
    Check(at + want.size() < out.size());
    char t = out[at + want.size()];
    Check(t == '/' || t == ' ' || t == '\r' || t == '\n');
  }
  // An upstream from the input must not break anything either.
  std::size_t cut = data.empty() ? 0 : data[0] % 32;
  (void)RewriteRequestURL(data, in.substr(0, std::min(cut, in.size())));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  clilog::SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
  ByteView data(p, n);
  (void)IsRTSPData(data);
  (void)IsSetupRequest(AsText(data));
  FuzzParser(data);
  std::uint16_t from = n >= 2 ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : 5000;
  const std::size_t params = CountFold(AsText(data), "client_port=");
  FuzzClientPort(data, params, from, 11500);
  FuzzClientPort(data, params, 5000, from);
  FuzzURL(data);
  LogRTSP(data, "->");
  (void)MaskURLPassword(AsText(data));
  return 0;
}
