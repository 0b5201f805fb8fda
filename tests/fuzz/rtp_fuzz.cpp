// Feeds a sequence of packets to the RTP loss monitor and the packet cache, with the clock
// moving between them, and looks each stored packet up again.
// Input: repeated [length][clock step in ms][length bytes of packet]; the last one may be short.
// Aborts on any inconsistency between the results and the packets given.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/clock.h"
#include "clilog/clilog.h"
#include "rtpcache/rtpcache.h"
#include "rtpmon/rtpmon.h"

using namespace quibo;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsStorable(ByteView p) {
  return p.size() >= 12 && (p[0] >> 6) == 2 && !(p[1] >= 192 && p[1] <= 223);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    clilog::SetOutput([](std::string_view) {});
    return true;
  }();
  (void)quiet;

  FakeClock clock;
  auto mon = rtpmon::New("fuzz", clock);
  // A small ring so that eviction happens within short inputs.
  auto cache = rtpcache::NewBuffer(data && size > 0 ? 1 + data[0] % 16 : 4);
  const ByteView in(data, size);
  std::size_t pos = size > 0 ? 1 : 0;
  while (pos < in.size()) {
    const std::size_t len = in[pos];
    const std::size_t step = pos + 1 < in.size() ? in[pos + 1] : 0;
    pos += 2;
    const ByteView pkt = in.subspan(std::min(pos, in.size()), std::min(len, in.size() - std::min(pos, in.size())));
    pos += len;
    clock.Advance(std::chrono::milliseconds(step * 4));

    const bool storable = IsStorable(pkt);
    const auto before = mon->TotalPackets();
    const auto ev = mon->Track(pkt);
    if (!storable) {
      Check(!ev && mon->TotalPackets() == before);
    }
    if (ev) {
      Check(ev->Lost >= 1 && ev->Lost <= 998);
      Check(static_cast<std::uint16_t>(ev->Got - ev->Expected) == ev->Lost);
      Check(ev->SSRC == GetU32(pkt.data() + 8) && ev->Got == GetU16(pkt.data() + 2));
    }
    Check(cache->PutRTP(pkt) == storable);
    if (storable) {
      const std::uint32_t ssrc = GetU32(pkt.data() + 8);
      const std::uint16_t seq = GetU16(pkt.data() + 2);
      auto got = cache->Get(ssrc, seq);
      Check(got.has_value() && std::equal(got->begin(), got->end(), pkt.begin(), pkt.end()));
      const auto stats = mon->GetStats();
      Check(stats.count(ssrc) == 1 && (!ev || stats.at(ssrc).LastSeq == seq));
      // Other numbers around it: any answer is fine as long as it is one of the three.
      for (int d : {-1, 1, 5, -300, 32768}) {
        auto r = cache->Get(ssrc, static_cast<std::uint16_t>(seq + d));
        if (r) {
          Check(r->size() >= 12 && GetU16(r->data() + 2) == static_cast<std::uint16_t>(seq + d));
        } else {
          Check(r.error().Is(rtpcache::ErrEvicted) || r.error().Is(rtpcache::ErrNotFound));
        }
      }
    }
    Check(mon->GetStats().size() <= rtpmon::MaxStreams && cache->Rings() <= rtpcache::MaxRings);
  }
  for (const auto& [ssrc, s] : mon->GetStats()) {
    Check(s.SSRC == ssrc && s.Initialized && s.TotalPackets >= 1);
  }
  mon->LogStats();
  return 0;
}
