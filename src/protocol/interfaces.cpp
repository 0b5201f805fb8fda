/*
 * Reads the host's network interfaces through Qt into plain structs and turns such structs into
 * the status report. The two halves meet only in HostInterface, so a report can be built from any
 * list without touching the system. Flags are translated into this module's own bits on reading
 * and into text on reporting.
 */
#include "protocol/interfaces.h"

#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <iterator>

namespace quibo::protocol {

// Bit n selects kNames[n], so the table must keep the order of the Interface* constants. Flags 35
// (1 + 2 + 32) gives "up|broadcast|running".
std::string InterfaceFlagsText(std::uint32_t flags) {
  static constexpr const char* kNames[] = {"up",           "broadcast", "loopback",
                                           "pointtopoint", "multicast", "running"};
  std::string out;
  for (std::size_t bit = 0; bit < std::size(kNames); ++bit) {
    if ((flags & (1u << bit)) == 0) continue;
    if (!out.empty()) out.push_back('|');
    out += kNames[bit];
  }
  return out.empty() ? "0" : out;
}

std::string CIDRText(const HostAddress& a) {
  // Only a negative length means unknown; a prefix of 0 is still written, as "/0".
  if (a.PrefixLength < 0) return a.IP;
  return a.IP + "/" + std::to_string(a.PrefixLength);
}

ProxyStatusPayload BuildProxyStatusPayload(const std::vector<HostInterface>& interfaces,
                                           std::int64_t unixSeconds) {
  ProxyStatusPayload p;
  p.Timestamp = unixSeconds;
  for (const HostInterface& h : interfaces) {
    if (h.Flags & InterfaceLoopback) continue;
    ProxyNetworkInterface i;
    i.Name = h.Name;
    i.Flags = InterfaceFlagsText(h.Flags);
    i.MTU = h.MTU;
    // An interface whose addresses could not be read is still reported, with an empty address
    // list.
    if (h.AddressesRead) {
      for (const HostAddress& a : h.Addresses) i.Addresses.push_back(CIDRText(a));
    }
    p.Interfaces.push_back(std::move(i));
  }
  return p;
}

Result<std::vector<HostInterface>> ListHostInterfaces() {
  // Qt reports a failed listing only as an empty list.
  const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
  if (all.isEmpty()) return ErrNoInterfaces;

  std::vector<HostInterface> out;
  out.reserve(static_cast<std::size_t>(all.size()));
  for (const QNetworkInterface& q : all) {
    HostInterface h;
#ifdef Q_OS_WIN
    // Windows' own tools show the friendly name ("Ethernet"); name() is an internal LUID text.
    h.Name = q.humanReadableName().toStdString();
#else
    h.Name = q.name().toStdString();
#endif
    // Mapped one by one because Qt numbers its flags differently: its second bit is IsRunning,
    // where this module has broadcast.
    const QNetworkInterface::InterfaceFlags f = q.flags();
    if (f & QNetworkInterface::IsUp) h.Flags |= InterfaceUp;
    if (f & QNetworkInterface::CanBroadcast) h.Flags |= InterfaceBroadcast;
    if (f & QNetworkInterface::IsLoopBack) h.Flags |= InterfaceLoopback;
    if (f & QNetworkInterface::IsPointToPoint) h.Flags |= InterfacePointToPoint;
    if (f & QNetworkInterface::CanMulticast) h.Flags |= InterfaceMulticast;
    if (f & QNetworkInterface::IsRunning) h.Flags |= InterfaceRunning;
    h.MTU = q.maximumTransmissionUnit();
    for (const QNetworkAddressEntry& e : q.addressEntries()) {
      QString ip = e.ip().toString();
      // Cuts the zone that Qt appends to scoped IPv6 addresses: "fe80::1%eth0" becomes "fe80::1".
      if (const qsizetype zone = ip.indexOf(u'%'); zone >= 0) ip.truncate(zone);
      // Qt also returns -1 for an unknown prefix length, so the value passes through as it is.
      h.Addresses.push_back(HostAddress{ip.toStdString(), e.prefixLength()});
    }
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace quibo::protocol
