#pragma once

// Datagrams written on a connected UDP socket while one of this thread's UDP readers hands out a
// batch it read are gathered and go out together once that batch is handled: one sendmmsg on
// Linux, one native send each elsewhere. Outside a read pass nothing is gathered and the caller
// writes as before. A forwarding engine thus pays one read and one write system call per batch
// instead of one write per datagram, and the datagrams keep their order: a writer that writes
// the same socket directly flushes the gathered ones first.

#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

class QUdpSocket;

namespace quibo {

// Datagrams gathered at most before they are sent.
inline constexpr std::size_t kUDPSendBatch = 32;

class UDPSendBatch {
 public:
  // sock must be connected; its descriptor is checked again before every send.
  explicit UDPSendBatch(QUdpSocket& sock, std::size_t roomBytes = 64 * 1024);
  ~UDPSendBatch();
  UDPSendBatch(const UDPSendBatch&) = delete;
  UDPSendBatch& operator=(const UDPSendBatch&) = delete;

  // True while a UDP reader of this thread hands out datagrams: writes may be gathered.
  static bool Gathering();

  // Room for one datagram of up to n bytes, to be filled and committed; empty when it cannot be
  // gathered (not in a read pass, larger than the room, or the socket is closed): then the
  // caller writes it directly, after Flush().
  std::span<std::uint8_t> Reserve(std::size_t n);
  // Gathers the first n bytes of the room Reserve gave.
  void Commit(std::size_t n);
  // Sends what was gathered. A datagram that fails is dropped as a failed UDP write is; the
  // others still go.
  void Flush();

  // Bytes of gathered datagrams the socket took, and the datagrams it refused.
  std::uint64_t SentBytes() const { return sentBytes_; }
  std::uint64_t Failed() const { return failed_; }

  // Used by the UDP reader around each batch it hands out.
  class Pass {
   public:
    Pass();
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
  };
  // Sends everything this thread gathered so far.
  static void FlushAll();

 private:
  struct Native;  // the platform's message headers, in udp_send_batch_<platform>.cpp
  struct NativeDelete {
    void operator()(Native* n) const;
  };
  static std::unique_ptr<Native, NativeDelete> newNative();
  bool open() const;
  // Sends datagrams [0, count_) natively; counts what went and what failed.
  void sendGathered();
  void unlist();

  QUdpSocket& sock_;
  qintptr fd_ = -1;
  std::unique_ptr<std::uint8_t[]> room_;
  std::size_t roomBytes_;
  std::size_t used_ = 0;
  std::size_t count_ = 0;
  std::size_t reserved_ = 0;  // the size Reserve handed out, 0 when none
  std::size_t offsets_[kUDPSendBatch] = {};
  std::size_t lengths_[kUDPSendBatch] = {};
  bool listed_ = false;  // in this thread's list of batches waiting for FlushAll
  std::unique_ptr<Native, NativeDelete> native_;
  std::uint64_t sentBytes_ = 0;
  std::uint64_t failed_ = 0;
};

}  // namespace quibo
