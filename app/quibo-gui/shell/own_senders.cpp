/*
 * Counts the open sockets per source address, with one mutex guarding the entries. Add raises the
 * count and Remove lowers it, noting the time when it reaches zero. Has stays true until kLinger
 * has passed since then.
 */
#include "quibo-gui/shell/own_senders.h"

#include <algorithm>

namespace quibo::gui {

void OwnSenders::Add(const QHostAddress& host, quint16 port) {
  const DatagramPeer a = DatagramPeerOf(host, port);
  std::lock_guard lock(mu_);
  for (Entry& e : entries_) {
    if (e.addr == a) {
      ++e.open;
      return;
    }
  }
  entries_.push_back({a, 1, {}});
}

void OwnSenders::Remove(const QHostAddress& host, quint16 port) {
  const DatagramPeer a = DatagramPeerOf(host, port);
  std::lock_guard lock(mu_);
  const Clock::Steady now = clock_.Now();
  for (Entry& e : entries_) {
    // An unknown address or a count already at zero changes nothing, so a surplus Remove cannot
    // restart the linger.
    if (e.addr == a && e.open > 0 && --e.open == 0) e.gone = now;
  }
  // Entries past their linger go when the next sender goes.
  std::erase_if(entries_, [&](const Entry& e) { return e.open == 0 && now - e.gone >= kLinger; });
}

bool OwnSenders::Has(const QHostAddress& host, quint16 port) const {
  const DatagramPeer a = DatagramPeerOf(host, port);
  std::lock_guard lock(mu_);
  const Clock::Steady now = clock_.Now();
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.addr == a && (e.open > 0 || now - e.gone < kLinger);
  });
}

}  // namespace quibo::gui
