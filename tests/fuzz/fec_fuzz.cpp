// Feeds one ULPFEC decoder a sequence of source and FEC packets cut from the input.
// Each record: a tag byte (bit 0: FEC packet), a 16-bit big-endian length, then the packet.
// Aborts when a rebuilt packet or the counters disagree with what was fed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fec/fec.h"

using namespace quibo;
using namespace quibo::fec;

namespace {

constexpr std::uint32_t kSSRC = 0x0BADCAFE;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckParse(ByteView p) {
  auto r = ParseFEC(p);
  if (!r) return;
  const FECHeader& h = r->Header;
  Check(p.size() >= RTPHeaderSize + FECHeaderSize + LevelZeroShortHeaderSize);
  Check(r->Payload.size() == h.ProtectionLength);
  Check(r->Payload.data() >= p.data() && r->Payload.data() + r->Payload.size() <= p.data() + p.size());
  Check(h.ProtectedSeqs.size() == static_cast<std::size_t>(__builtin_popcount(h.Mask)));
  Check(h.MRecovery <= 1 && h.PTRecovery <= 127 && h.CCRecovery <= 15);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decoder d = NewDecoder(kSSRC, 64);
  std::uint64_t fed = 0;
  std::size_t pos = 0;
  while (size - pos >= 3) {
    const std::uint8_t tag = data[pos];
    const std::size_t n = std::min<std::size_t>(GetU16(data + pos + 1), size - pos - 3);
    const ByteView p(data + pos + 3, n);
    pos += 3 + n;
    if (!(tag & 1)) {
      const auto seq = p.size() >= 4 ? GetU16(p.data() + 2) : static_cast<std::uint16_t>(tag >> 1);
      d.OnSource(seq, p);
      continue;
    }
    CheckParse(p);
    ++fed;
    const auto before = d.Stats();
    auto r = d.OnFEC(p);
    const auto after = d.Stats();
    Check(after.FECReceived == fed);
    Check(after.RecoveredOK == before.RecoveredOK + (r ? 1 : 0));
    if (r) {
      auto parsed = ParseFEC(p);
      Check(parsed.has_value());
      const Bytes& out = r->Packet;
      Check(out.size() >= RTPHeaderSize);
      Check(out.size() - RTPHeaderSize <= parsed->Header.ProtectionLength);
      Check((out[0] >> 6) == 2);
      Check(GetU16(out.data() + 2) == r->Seq && GetU32(out.data() + 8) == kSSRC);
      Check(std::find(parsed->Header.ProtectedSeqs.begin(), parsed->Header.ProtectedSeqs.end(),
                      r->Seq) != parsed->Header.ProtectedSeqs.end());
      Check(d.Has(r->Seq));
    }
  }
  const auto s = d.Stats();
  Check(s.RecoveredOK + s.RecoveredSkipped + s.RecoveredFailed <= s.FECReceived);
  return 0;
}
