#pragma once

// The engines' control link to the relay server: one UDP socket connected to the server from a
// system-chosen port, carrying control envelopes and tunnel data both ways.

#include <QHostAddress>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "base/scope.h"
#include "protocol/envelope.h"

class QUdpSocket;

namespace quibo {
class UDPReader;
class UDPSendBatch;
}

namespace quibo::protocol {

inline constexpr ErrorSentinel ErrControlNotDialed{"sendV2Control: control conn not dialed"};
inline constexpr ErrorSentinel ErrTunnelDataNotDialed{
    "sendV2TunnelData: control conn not dialed"};

// One datagram as read from the link; the view is valid during the call only.
using DatagramHandler = std::function<void(ByteView datagram)>;

// Lives on the engine thread. Close only aborts the socket, so a handler may close the link
// while the link is reading.
class ControlLink {
 public:
  explicit ControlLink(std::uint32_t sessionID);
  ~ControlLink();
  ControlLink(const ControlLink&) = delete;
  ControlLink& operator=(const ControlLink&) = delete;

  // Opens the socket connected to host:port, with the engines' UDP settings.
  Result<void> Connect(const QHostAddress& host, quint16 port);
  // Connected and not closed.
  bool Dialed() const;
  std::uint32_t sessionID() const { return sessionID_; }
  // Null until Connect succeeded; stays (closed) after Close.
  QUdpSocket* socket() const { return sock_.get(); }

  // Reads every datagram into onDatagram until scope ends, starting with any already waiting.
  // Read errors (ICMP refusals while the server is away) are logged as "Control read error: %v"
  // and ignored: the socket stays open and reads on.
  void StartReading(const ScopePtr& scope, DatagramHandler onDatagram);
  // Called on every refusal the socket reports, on a read or on a write; it must only take note
  // (it may run inside a writer's call).
  void SetOnRefused(std::function<void()> fn) { onRefused_ = std::move(fn); }

  Result<void> writeDatagram(ByteView datagram);
  // A control message on tunnel 0; ErrControlNotDialed when not dialed.
  Result<void> sendV2Control(const Packet& pkt);
  // Tunnel data under the low byte of tunnelID; counts the envelope's bytes when written.
  // ErrTunnelDataNotDialed when not dialed.
  Result<std::size_t> sendV2TunnelData(std::uint16_t tunnelID, ByteView payload);
  // The same, for a caller that does not look at the outcome of each write (the video path):
  // inside a read pass the envelope is built in the link's send batch and goes out with the
  // others once the batch of reads is handled; otherwise as sendV2TunnelData. Counts the bytes
  // once the socket took them.
  Result<std::size_t> gatherV2TunnelData(std::uint16_t tunnelID, ByteView payload);
  // Writes datagram `times` times while until has not ended and the link is dialed: the first
  // from the event loop right after this call, the others gap apart. onError gets the number
  // (from 1) and the error of each failed write.
  void WriteRepeated(const ScopePtr& until, Bytes datagram, int times,
                     std::chrono::milliseconds gap,
                     std::function<void(int n, const Error& err)> onError);
  // The 10-byte goodbye (DISCONNECT, user quit); failures are ignored.
  void SendBye();
  // Aborts the socket. Safe to repeat.
  void Close();

  // Envelope bytes of tunnel data written so far.
  std::uint64_t tunnelBytesToServer() const;

 private:
  std::uint32_t sessionID_ = 0;
  std::unique_ptr<QUdpSocket> sock_;
  ScopePtr scope_;
  DatagramHandler onDatagram_;
  std::function<void()> onRefused_;
  std::unique_ptr<UDPSendBatch> batch_;  // declared after sock_: goes first
  std::unique_ptr<UDPReader> reader_;
  Bytes sendBuf_;
  std::uint64_t tunnelBytesToServer_ = 0;
};

}  // namespace quibo::protocol
