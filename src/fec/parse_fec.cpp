/*
 * Turns one RTP packet into an FEC header, the sequence numbers it protects and a view of its
 * repair bytes. The position of the FEC header is worked out first, and each length is checked
 * before the bytes it covers are read.
 */
#include <string>

#include "fec/fec.h"

namespace quibo::fec {

Result<ParsedFEC> ParseFEC(ByteView p) {
  if (p.size() < RTPHeaderSize) return ErrShortPacket;
  if ((p[0] >> 6) != 2) return ErrBadVersion;

  // The FEC header sits after the FEC packet's own CSRC list and header extension.
  std::size_t off = RTPHeaderSize + 4u * (p[0] & 0x0F);
  if (p[0] & 0x10) {
    if (p.size() < off + 4) return ErrShortFECHeader;
    // The extension length counts 32-bit words after its own 4 bytes: without CSRCs, a length of 2
    // moves off from 12 to 24.
    off += 4 + 4u * GetU16(p.data() + off + 2);
  }
  if (p.size() < off + FECHeaderSize + LevelZeroShortHeaderSize) return ErrShortFECHeader;

  const std::uint8_t* h = p.data() + off;
  if (h[0] & 0x40) return ErrLongMaskUnsup;

  ParsedFEC out;
  FECHeader& f = out.Header;
  f.PRecovery = (h[0] >> 5) & 1;
  f.XRecovery = (h[0] >> 4) & 1;
  f.CCRecovery = h[0] & 0x0F;
  f.MRecovery = h[1] >> 7;
  f.PTRecovery = h[1] & 0x7F;
  f.SNBase = GetU16(h + 2);
  f.TSRecovery = GetU32(h + 4);
  f.LengthRecovery = GetU16(h + 8);
  f.ProtectionLength = GetU16(h + 10);
  f.Mask = GetU16(h + 12);
  for (std::size_t i = 0; i < MaxShortMaskGroup; ++i) {
    if (f.Mask & (0x8000u >> i)) {
      // The top mask bit stands for SNBase itself. The cast wraps: base 65535 with i = 1 gives 0.
      f.ProtectedSeqs.seqs[f.ProtectedSeqs.count++] = static_cast<std::uint16_t>(f.SNBase + i);
    }
  }

  const std::size_t start = off + FECHeaderSize + LevelZeroShortHeaderSize;
  const std::size_t have = p.size() - start;
  if (f.ProtectionLength > have) {
    return Error::New("fec: payload too short: have " + std::to_string(have) + ", want " +
                      std::to_string(f.ProtectionLength));
  }
  out.Payload = p.subspan(start, f.ProtectionLength);
  return out;
}

}  // namespace quibo::fec
