#pragma once

// A UDP socket on the test thread that records what it receives: the drone or a forward target
// in engine tests. It is read on readyRead, so the test must run its event loop (WaitUntil).

#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>
#include <algorithm>
#include <vector>

#include "base/bytes.h"

namespace quibo::testsupport {

struct UDPPeerDatagram {
  Bytes bytes;
  QHostAddress from;
  quint16 fromPort = 0;
};

class UDPPeer {
 public:
  // Binds host on port (0: a free one). Check Bound() when the port was given.
  explicit UDPPeer(const QHostAddress& host = QHostAddress(QHostAddress::LocalHost),
                   quint16 port = 0) {
    bound_ = sock_.bind(host, port);
    QObject::connect(&sock_, &QUdpSocket::readyRead, &sock_, [this] {
      while (sock_.hasPendingDatagrams()) {
        UDPPeerDatagram d;
        d.bytes.resize(static_cast<std::size_t>(std::max<qint64>(sock_.pendingDatagramSize(), 0)));
        const qint64 n = sock_.readDatagram(reinterpret_cast<char*>(d.bytes.data()),
                                            static_cast<qint64>(d.bytes.size()), &d.from,
                                            &d.fromPort);
        if (n < 0) break;
        d.bytes.resize(static_cast<std::size_t>(n));
        got_.push_back(std::move(d));
      }
    });
  }

  bool Bound() const { return bound_; }
  quint16 Port() const { return sock_.localPort(); }
  const std::vector<UDPPeerDatagram>& Got() const { return got_; }
  std::vector<Bytes> Payloads() const {
    std::vector<Bytes> out;
    for (const auto& d : got_) out.push_back(d.bytes);
    return out;
  }
  void Clear() { got_.clear(); }

  bool SendTo(const Bytes& bytes, quint16 port,
              const QHostAddress& host = QHostAddress(QHostAddress::LocalHost)) {
    return sock_.writeDatagram(reinterpret_cast<const char*>(bytes.data()),
                               static_cast<qint64>(bytes.size()), host,
                               port) == static_cast<qint64>(bytes.size());
  }

 private:
  QUdpSocket sock_;
  bool bound_ = false;
  std::vector<UDPPeerDatagram> got_;
};

// A port that was free a moment ago (bound and released again).
inline quint16 FreeUDPPort(const QHostAddress& host = QHostAddress(QHostAddress::LocalHost)) {
  QUdpSocket s;
  s.bind(host, 0);
  return s.localPort();
}

}  // namespace quibo::testsupport
