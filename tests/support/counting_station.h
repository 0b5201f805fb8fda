#pragma once

// A ground station that counts what it got: every datagram on its RTP and RTCP ports is passed
// on to a player's pair, and RTP of the media's payload type is counted by sequence number.

#include <QUdpSocket>
#include <cstddef>
#include <cstdint>
#include <set>

#include "base/bytes.h"

namespace quibo::testsupport {

class CountingStation {
 public:
  explicit CountingStation(std::uint8_t media_pt = 96) : pt_(media_pt) {}
  // Binds port and port + 1 on loopback; passes on to player_port and player_port + 1.
  bool Start(quint16 port, quint16 player_port);
  std::size_t Media() const { return seen_.size(); }  // distinct media sequence numbers
  std::size_t Late() const { return late_; }          // came after a higher number
  std::size_t Datagrams() const { return datagrams_; }

 private:
  void drain(QUdpSocket& s, quint16 to, bool rtp);

  std::uint8_t pt_;
  QUdpSocket rtp_, rtcp_, out_;
  quint16 player_ = 0;
  std::set<std::int64_t> seen_;  // extended over wraps
  std::int64_t highest_ = 0;
  bool have_ = false;
  std::size_t late_ = 0;
  std::size_t datagrams_ = 0;
};

// A ground station's MAVLink port on loopback: counts every datagram that reaches it and sends
// where told, as ground-control software answers with its heartbeat. Read on readyRead: the
// test runs its event loop meanwhile.
class MavlinkCountingStation {
 public:
  bool Start();  // a free port
  quint16 Port() const { return sock_.localPort(); }
  std::size_t Datagrams() const { return datagrams_; }
  bool Send(const Bytes& datagram, quint16 port);

 private:
  QUdpSocket sock_;
  std::size_t datagrams_ = 0;
};

}  // namespace quibo::testsupport
