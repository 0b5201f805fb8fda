#pragma once

// ULPFEC (RFC 5109) repair of single RTP losses: level 0, 16-bit mask only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace quibo::fec {

inline constexpr std::size_t RTPHeaderSize = 12;
inline constexpr std::size_t FECHeaderSize = 10;
inline constexpr std::size_t LevelZeroShortHeaderSize = 4;
inline constexpr std::size_t MaxShortMaskGroup = 16;
inline constexpr std::uint8_t DefaultPayloadType = 124;

inline constexpr ErrorSentinel ErrShortPacket{"fec: packet shorter than RTP header"};
inline constexpr ErrorSentinel ErrBadVersion{"fec: RTP version != 2"};
inline constexpr ErrorSentinel ErrShortFECHeader{"fec: FEC header truncated"};
inline constexpr ErrorSentinel ErrLongMaskUnsup{"fec: long-mask FEC packets not supported"};

// The sequence numbers a short mask protects, in mask-bit order; fixed capacity, so parsing
// never allocates.
struct SeqList {
  std::array<std::uint16_t, MaxShortMaskGroup> seqs{};
  std::size_t count = 0;

  const std::uint16_t* begin() const { return seqs.data(); }
  const std::uint16_t* end() const { return seqs.data() + count; }
  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
  std::uint16_t operator[](std::size_t i) const { return seqs[i]; }
};

struct FECHeader {
  std::uint8_t PRecovery = 0;   // 0 or 1
  std::uint8_t XRecovery = 0;   // 0 or 1
  std::uint8_t CCRecovery = 0;  // 0-15
  std::uint8_t MRecovery = 0;   // 0 or 1
  std::uint8_t PTRecovery = 0;  // 0-127
  std::uint16_t SNBase = 0;
  std::uint32_t TSRecovery = 0;
  std::uint16_t LengthRecovery = 0;
  std::uint16_t ProtectionLength = 0;
  std::uint16_t Mask = 0;
  SeqList ProtectedSeqs;
};

struct ParsedFEC {
  FECHeader Header;
  ByteView Payload;  // exactly ProtectionLength bytes, a view into the parsed packet
};

// Reads an FEC packet. The FEC header follows the packet's own CSRC list and header extension.
Result<ParsedFEC> ParseFEC(ByteView packet);

struct DecoderStats {
  std::uint64_t FECReceived = 0;
  std::uint64_t RecoveredOK = 0;
  std::uint64_t RecoveredSkipped = 0;
  std::uint64_t RecoveredFailed = 0;
};

struct Recovered {
  Bytes Packet;
  std::uint16_t Seq = 0;
};

// Keeps copies of the most recent source packets and rebuilds a single missing one when an FEC
// packet arrives. Not thread-safe: one engine thread drives it.
class Decoder {
 public:
  Decoder(std::uint32_t ssrc, int windowCap);

  // Remembers a received RTP packet (at least 12 bytes; shorter ones are ignored). The first copy
  // of a sequence number stays; the oldest arrival is evicted once the window is full.
  void OnSource(std::uint16_t seq, ByteView packet);

  // Rebuilds the one protected packet missing from the window, if exactly one is missing.
  std::optional<Recovered> OnFEC(ByteView packet);

  DecoderStats Stats() const { return stats_; }

  // True when the window holds a packet under seq.
  bool Has(std::uint16_t seq) const { return Find(seq) != nullptr; }

 private:
  static constexpr std::uint16_t kNoSlot = 0xFFFF;
  static constexpr std::size_t kSlotBytes = 1500;

  struct Slot {
    std::uint16_t seq = 0;
    bool used = false;
    Bytes data;  // capacity reserved up front; grows only for an unusually long packet
  };

  // Position of seq in index_, or of the empty entry where it would go.
  std::size_t Probe(std::uint16_t seq) const;
  const Bytes* Find(std::uint16_t seq) const;
  void Unindex(std::uint16_t seq);

  std::uint32_t ssrc_;
  std::vector<Slot> slots_;  // ring in arrival order
  std::size_t next_ = 0;     // slot the next packet goes into (the oldest when full)
  // Open-addressed sequence number -> slot table, at most half full. Sequence numbers arrive
  // nearly in order, so seq & mask spreads them without a hash.
  std::vector<std::uint16_t> index_;
  std::size_t mask_ = 0;
  DecoderStats stats_;
};

// A decoder writing ssrc into every recovered packet and keeping windowCap packets
// (clamped to 0..65535).
Decoder NewDecoder(std::uint32_t ssrc, int windowCap);

}  // namespace quibo::fec
