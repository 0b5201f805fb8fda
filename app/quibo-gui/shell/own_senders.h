#pragma once

// The program's own MAVLink senders on this machine: the operator pads of the simulator tab
// write to the client's local MAVLink endpoint as a ground station does. The client engine
// relays what they send but must not take them for the ground station, or the real one loses
// its telemetry while a pad is held; so each pad socket is noted here while it is open, and the
// relay tab hands Has to the engine. Shared by both areas through the window state.

#include <QHostAddress>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/udp_reader.h"

namespace quibo::gui {

class OwnSenders {
 public:
  // A sender still counts this long after it went: its last datagrams may still wait in the
  // endpoint's receive buffer.
  static constexpr std::chrono::milliseconds kLinger{2000};

  explicit OwnSenders(const Clock* clock = nullptr) : clock_(clock ? *clock : SystemClock()) {}

  // Any thread. A source address (an IPv4 address seen through an IPv6 socket counts as IPv4).
  void Add(const QHostAddress& host, quint16 port);
  void Remove(const QHostAddress& host, quint16 port);
  bool Has(const QHostAddress& host, quint16 port) const;

 private:
  struct Entry {
    DatagramPeer addr;
    int open = 0;          // sockets open on this address
    Clock::Steady gone{};  // when the last one went
  };

  const Clock& clock_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // a few at most: one per pad held or just let go
};

}  // namespace quibo::gui
