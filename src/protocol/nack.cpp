/*
 * Recognises a packet by its first four bytes, then decodes it, checking type, count and size in
 * turn before the sequence numbers are read.
 */
#include "protocol/nack.h"

#include <algorithm>

namespace quibo::protocol {

namespace {
constexpr std::size_t kHeaderLen = 10;
}

bool IsNACK(ByteView data) {
  return data.size() >= NACKMagicLen &&
         std::equal(NACKMagic.begin(), NACKMagic.end(), data.begin());
}

Result<NACKPayload> DecodeNACK(ByteView data) {
  if (!IsNACK(data)) return ErrNotNACK;
  if (data.size() < kHeaderLen) return ErrNACKTruncatedHeader;
  if (data[4] != NACKTypeRequest) return ErrNACKUnknownSubType;
  const std::size_t count = data[9];
  if (count == 0) return ErrNACKZeroSeqs;
  if (count > MaxNACKSeqs) return ErrNACKTooManySeqs;
  // A count of 3 needs 10 + 2 * 3 = 16 bytes, so the last read, two bytes at offset 14, stays in
  // bounds.
  if (data.size() < kHeaderLen + 2 * count) return ErrNACKTruncatedBody;
  NACKPayload p;
  p.SSRC = GetU32(data.data() + 5);
  p.Seqs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) p.Seqs.push_back(GetU16(data.data() + kHeaderLen + 2 * i));
  return p;
}

}  // namespace quibo::protocol
