/*
 * Passes UDP datagrams on to a player over loopback and counts them on the way. Start binds the
 * sockets and ties readyRead to drain, which forwards first and inspects RTP headers afterwards,
 * so nothing moves or is counted without a running event loop. The MAVLink station only counts
 * arrivals and sends from the same socket.
 */
#include "support/counting_station.h"

#include <QHostAddress>
#include <QNetworkDatagram>

namespace quibo::testsupport {

bool CountingStation::Start(quint16 port, quint16 player_port) {
  player_ = player_port;
  if (!rtp_.bind(QHostAddress::LocalHost, port) || !rtcp_.bind(QHostAddress::LocalHost, port + 1)) {
    return false;
  }
  QObject::connect(&rtp_, &QUdpSocket::readyRead, &rtp_, [this] { drain(rtp_, player_, true); });
  QObject::connect(&rtcp_, &QUdpSocket::readyRead, &rtcp_,
                   [this] { drain(rtcp_, static_cast<quint16>(player_ + 1), false); });
  return true;
}

void CountingStation::drain(QUdpSocket& s, quint16 to, bool rtp) {
  while (s.hasPendingDatagrams()) {
    const QNetworkDatagram d = s.receiveDatagram();
    const QByteArray b = d.data();
    ++datagrams_;
    out_.writeDatagram(b, QHostAddress::LocalHost, to);
    // Even short or foreign packets were forwarded above. The mask drops the marker bit, which
    // shares this byte with the payload type.
    if (!rtp || b.size() < 12 || (static_cast<std::uint8_t>(b[1]) & 0x7F) != pt_) continue;
    const std::uint16_t seq = static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[2]) << 8) |
                                                         static_cast<std::uint8_t>(b[3]));
    std::int64_t ext = seq;
    if (have_) {
      // Chooses the wrap that puts seq within 32768 of the highest so far. After 65535, seq 0
      // gives 0, too far below, and becomes 65536; a straggling 65535 then gives 131071 and falls
      // back to 65535.
      const std::int64_t base = highest_ & ~std::int64_t{0xFFFF};
      ext = base + seq;
      if (ext < highest_ - 32768) ext += 65536;
      if (ext > highest_ + 32768) ext -= 65536;
    }
    if (have_ && ext < highest_) ++late_;
    if (!have_ || ext > highest_) highest_ = ext;
    have_ = true;
    seen_.insert(ext);
  }
}

bool MavlinkCountingStation::Start() {
  if (!sock_.bind(QHostAddress::LocalHost, 0)) return false;
  QObject::connect(&sock_, &QUdpSocket::readyRead, &sock_, [this] {
    while (sock_.hasPendingDatagrams()) {
      sock_.receiveDatagram();
      ++datagrams_;
    }
  });
  return true;
}

bool MavlinkCountingStation::Send(const Bytes& datagram, quint16 port) {
  return sock_.writeDatagram(reinterpret_cast<const char*>(datagram.data()),
                             static_cast<qint64>(datagram.size()), QHostAddress::LocalHost,
                             port) == static_cast<qint64>(datagram.size());
}

}  // namespace quibo::testsupport
