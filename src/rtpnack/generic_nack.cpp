#include "rtpnack/generic_nack.h"

namespace quibo::rtpnack {

std::vector<std::vector<std::uint16_t>> Coalesce(std::span<const std::uint16_t> seqs) {
  std::vector<std::vector<std::uint16_t>> groups;
  if (seqs.empty()) return groups;
  std::vector<std::uint16_t> current{seqs[0]};
  for (std::size_t i = 1; i < seqs.size(); ++i) {
    const std::uint16_t s = seqs[i];
    const std::uint16_t pid = current[0];
    if (s == pid) continue;
    if (static_cast<std::uint16_t>(s - pid) > MaxFCISeqs - 1) {
      groups.push_back(std::move(current));
      current = {s};
    } else {
      current.push_back(s);
    }
  }
  groups.push_back(std::move(current));
  return groups;
}

Result<Bytes> Encode(std::uint32_t senderSSRC, std::uint32_t mediaSSRC,
                     std::span<const std::uint16_t> seqs) {
  if (seqs.empty()) return ErrInvalid;
  for (std::size_t i = 1; i < seqs.size(); ++i) {
    if (seqs[i] <= seqs[i - 1]) return ErrInvalid;
  }
  const auto groups = Coalesce(seqs);
  Bytes out;
  out.reserve(HeaderSize + FCISize * groups.size());
  AppendU8(out, 0x80 | FormatGenericNACK);
  AppendU8(out, PacketTypeRTPFB);
  AppendU16(out, static_cast<std::uint16_t>(groups.size() + 2));
  AppendU32(out, senderSSRC);
  AppendU32(out, mediaSSRC);
  for (const auto& g : groups) {
    const std::uint16_t pid = g[0];
    std::uint16_t blp = 0;
    for (std::size_t i = 1; i < g.size(); ++i) {
      blp |= static_cast<std::uint16_t>(1u << static_cast<std::uint16_t>(g[i] - pid - 1));
    }
    AppendU16(out, pid);
    AppendU16(out, blp);
  }
  return out;
}

}  // namespace quibo::rtpnack
