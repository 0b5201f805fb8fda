#pragma once

// Reading and answering an engine's UDP socket without an allocation or a needless system call
// per datagram. Every reader of both engines goes through here.
//
// The reader takes over the socket's read notification from Qt: Qt's own read notifier is
// switched off and one of ours watches the native descriptor. Each time it fires the reader
// reads until the read reports nothing (or hands out at most its share and lets the
// level-triggered notifier fire again), so a refusal (ICMP on a connected socket) is consumed
// like a datagram and the notifier keeps firing for the next one; there is no
// hasPendingDatagrams() peek. On Linux the datagrams come in batches (recvmmsg) with their
// senders as plain bytes; elsewhere one native read each. Qt's readDatagram would build a
// QHostAddress per datagram for the sender and cannot be batched.
//
// Writes to an address go native too (QUdpSocket::writeDatagram builds addresses per call).
// Writes on a connected socket can stay with Qt's write(), which allocates nothing.

#include <QtGlobal>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

class QHostAddress;
class QSocketNotifier;
class QUdpSocket;

namespace quibo {

// A datagram's sender or destination as plain bytes: keeping and comparing one allocates
// nothing. IPv4 (also when it came IPv4-mapped on a dual-stack socket) uses the first four bytes.
struct DatagramPeer {
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  bool v6 = false;

  bool operator==(const DatagramPeer&) const = default;
  bool SameHost(const DatagramPeer& o) const { return v6 == o.v6 && ip == o.ip; }
  bool IsLoopback() const;
};

DatagramPeer DatagramPeerOf(const QHostAddress& host, quint16 port);
// Builds a QHostAddress (allocates): for log lines and Qt calls off the per-datagram path.
QHostAddress DatagramPeerHost(const DatagramPeer& peer);
// host:port, IPv6 in square brackets.
std::string DatagramPeerText(const DatagramPeer& peer);

// Datagrams taken per native read on Linux.
inline constexpr std::size_t kUDPReadBatch = 16;

class UDPReader {
 public:
  // One datagram; the view and the peer are valid during the call only. Returning false stops
  // reading at once: the reader (or its socket) may be gone by then.
  using OnDatagram = std::function<bool(ByteView datagram, const DatagramPeer& from)>;
  // A read that failed for another reason than "nothing waiting": a refusal on a connected
  // socket, a socket closed under the reader. The text is the platform's. Returning false stops.
  using OnError = std::function<bool(const Error& err)>;

  UDPReader(QUdpSocket& sock, OnDatagram onDatagram, OnError onError = {},
            std::size_t maxDatagram = 65535);
  ~UDPReader();
  UDPReader(const UDPReader&) = delete;
  UDPReader& operator=(const UDPReader&) = delete;

  // Takes the read notification over from Qt and reads whatever is waiting already. Call once
  // the socket is bound or connected; later calls do nothing.
  void Start();
  // Reads until the read reports nothing, a handler stops it, or a pass's share (128
  // datagrams) is handed out; the notifier fires again for what is left.
  void ReadPending();
  // Stops watching the socket (also done when the socket closes). Safe to repeat.
  void Stop();
  bool Started() const { return notifier_ != nullptr; }

  // Sends one datagram from the socket to `to`; the error text is the platform's.
  Result<void> WriteTo(ByteView datagram, const DatagramPeer& to);

 private:
  struct Native;  // the platform's buffers, in udp_reader_<platform>.cpp
  struct NativeDelete {
    void operator()(Native* n) const;
  };
  static std::unique_ptr<Native, NativeDelete> newNative(std::size_t maxDatagram);
  // Datagrams one native read can return: kUDPReadBatch where reads are batched, else 1 (then
  // a pass ends with the read that finds nothing).
  static std::size_t batchSize();
  // One native read of up to kUDPReadBatch datagrams into views_ and peers_: their number, 0
  // when nothing waits, -1 on an error (err_ and fatal_ set).
  int readBatch();
  int failed(int platformError);
  bool live() const;

  QUdpSocket& sock_;
  OnDatagram onDatagram_;
  OnError onError_;
  std::unique_ptr<Native, NativeDelete> native_;
  std::unique_ptr<QSocketNotifier> notifier_;
  qintptr fd_ = -1;
  int family_ = 0;  // the socket's address family, learnt at Start
  std::array<ByteView, kUDPReadBatch> views_{};
  std::array<DatagramPeer, kUDPReadBatch> peers_{};
  Error err_;
  bool fatal_ = false;  // the socket is unusable: stop reading
  bool stopped_ = false;
};

}  // namespace quibo
