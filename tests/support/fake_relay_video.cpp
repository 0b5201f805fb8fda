// Video in bridging mode: the relay's kind-5 tunnels are paired with kind-5 tunnels on the
// client, RTP passes through a fixed drop pattern (and optionally GStreamer's ULPFEC encoder), and
// the client's Generic NACKs come back to the relay as "NCK!" requests in the relay's numbering.

#include <QAbstractSocket>
#include <QFile>
#include <QStringList>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"
#include "support/linux_peer.h"
#include "base/udp_reader.h"
#include "base/udp_socket.h"

namespace quibo::testsupport {

namespace wire = fakewire;

namespace {

// BoundedMap doubles this for its slot count and uses that count minus one as an index mask, so it
// has to stay a power of two. With 4096 keys in 8192 slots the table is at most half full, which
// guarantees that a probe loop meets a free slot and ends.
constexpr std::size_t kMapLimit = 4096;      // packets remembered per tunnel and direction
constexpr std::size_t kWaitingLimit = 4096;  // packets held while the encoder starts
constexpr int kPollMs = 10;
constexpr int kPipelineStartMs = 10000;

// Big-endian reads and writes, as RTP and RTCP fields are laid out. These four helpers don't check
// bounds: the caller has to know that the bytes exist, which isRTP settles for the fixed RTP
// header.
std::uint16_t get16(ByteView d, std::size_t at) {
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}
std::uint32_t get32(ByteView d, std::size_t at) {
  return (std::uint32_t{get16(d, at)} << 16) | get16(d, at + 2);
}
void put16(Bytes& d, std::size_t at, std::uint16_t v) {
  d[at] = static_cast<std::uint8_t>(v >> 8);
  d[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& d, std::size_t at, std::uint32_t v) {
  put16(d, at, static_cast<std::uint16_t>(v >> 16));
  put16(d, at + 2, static_cast<std::uint16_t>(v));
}

// The twelve-byte minimum covers the fixed RTP header, so whatever passes here can go to rtpKey
// and to the timestamp read at byte 4. RTCP also carries version 2 in the top two bits and has to
// be ruled out separately.
bool isRTP(ByteView d) { return d.size() >= 12 && (d[0] >> 6) == 2 && !wire::IsRTCP(d); }

// (SSRC, sequence number) in one integer.
std::uint64_t rtpKey(ByteView d) { return (std::uint64_t{get32(d, 8)} << 16) | get16(d, 2); }
// Must pack exactly as the overload above, because a key built from a NACK's SSRC and number is
// looked up among keys built from whole packets. SSRC 1 with number 2 gives 0x10002, and keySSRC
// and keySeq take it apart again.
std::uint64_t rtpKey(std::uint32_t ssrc, std::uint16_t seq) {
  return (std::uint64_t{ssrc} << 16) | seq;
}
std::uint32_t keySSRC(std::uint64_t k) { return static_cast<std::uint32_t>(k >> 16); }
std::uint16_t keySeq(std::uint64_t k) { return static_cast<std::uint16_t>(k & 0xFFFF); }

// FNV-1a over everything after the fixed header and the CSRC list.
std::uint64_t payloadHash(ByteView d) {
  std::uint64_t h = 1469598103934665603ull;
  // The low four bits of the first byte are the CSRC count, four bytes each: with two CSRCs
  // hashing starts at byte 20. If the packet is shorter than that, the loop doesn't run and the
  // starting value is returned.
  for (std::size_t at = 12 + 4 * std::size_t{d[0] & 0x0Fu}; at < d.size(); ++at) {
    h ^= d[at];
    h *= 1099511628211ull;
  }
  return h;
}

// The last kMapLimit keys put, with their values: a fixed open-addressing table (linear probing,
// twice the limit) and a fixed ring of keys in the order they came, so a packet costs no node
// and no deque slot.
template <typename V>
class BoundedMap {
 public:
  BoundedMap() : slots_(kSlots), order_(kMapLimit) {}

  // Putting a key that is already there replaces its value but leaves its place in the ring, so
  // its age still counts from the first Put.
  void Put(std::uint64_t k, V v) {
    std::size_t i = probe(k);
    if (slots_[i].used) {
      slots_[i].value = std::move(v);
      return;
    }
    // When full, the oldest key makes room. The slot has to be probed again afterwards, because
    // erase may have moved entries or opened a free slot earlier in this key's run.
    if (count_ == kMapLimit) {
      erase(order_[head_]);
      head_ = (head_ + 1) % kMapLimit;
      --count_;
      i = probe(k);
    }
    slots_[i] = {k, std::move(v), true};
    order_[(head_ + count_) % kMapLimit] = k;
    ++count_;
  }
  // The pointer leads into the table, and a later Put can overwrite or move what it points to. Use
  // it before the next Put.
  const V* Find(std::uint64_t k) const {
    const Slot& s = slots_[probe(k)];
    return s.used ? &s.value : nullptr;
  }
  bool Contains(std::uint64_t k) const { return slots_[probe(k)].used; }

 private:
  static constexpr std::size_t kSlots = 2 * kMapLimit;  // a power of two
  struct Slot {
    std::uint64_t key = 0;
    V value{};
    bool used = false;
  };
  static std::size_t home(std::uint64_t k) {
    return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> 32) & (kSlots - 1);
  }
  // The key's slot, or the free slot where it would go.
  std::size_t probe(std::uint64_t k) const {
    std::size_t i = home(k);
    while (slots_[i].used && slots_[i].key != k) i = (i + 1) & (kSlots - 1);
    return i;
  }
  // Removes k and shifts back the entries of its probe run, so that no lookup stops early.
  void erase(std::uint64_t k) {
    std::size_t i = probe(k);
    if (!slots_[i].used) return;
    for (std::size_t j = i;;) {
      slots_[i].used = false;
      for (;;) {
        j = (j + 1) & (kSlots - 1);
        if (!slots_[j].used) return;
        const std::size_t h = home(slots_[j].key);
        // An entry stays if its home lies after the hole, up to and including its own slot, since
        // a lookup starting there never crosses the hole. With the hole at 5 and the entry at 6,
        // home 6 stays and home 5 moves. The second form handles wrap-around: hole 8190, entry at
        // 1, home 0 stays, while home 8190 moves into the hole.
        const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
        if (!stays) break;
      }
      // The moved entry leaves a new hole at its old slot, so the scan goes on from there until it
      // reaches a free slot.
      slots_[i] = slots_[j];
      i = j;
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::uint64_t> order_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// Whether a UDP socket is bound to 127.0.0.1:port, read from the kernel's table so that looking
// cannot take the port from the process that is about to bind it.
std::optional<bool> loopbackPortBound(quint16 port) {
  QFile f(PathOfLinuxFile(QStringLiteral("/proc/net/udp")));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  // The table prints the address as a little-endian hex word and the port as four upper-case hex
  // digits, so port 5000 is looked up as 0100007F:1388. A socket bound to the wildcard address is
  // listed differently and doesn't match.
  const QByteArray want = QByteArray("0100007F:") + QByteArray::number(port, 16).rightJustified(4, '0').toUpper();
  for (const QByteArray& line : f.readAll().split('\n')) {
    const QList<QByteArray> cols = line.simplified().split(' ');
    // Column 0 is the row number and column 1 the local address. The size check skips the empty
    // last line.
    if (cols.size() > 1 && cols[1] == want) return true;
  }
  return false;
}

// Falls back to a trial bind only when the table can't be read. There a failed bind counts as
// "bound", and a successful one is released when probe goes out of scope.
bool portBound(quint16 port) {
  if (auto bound = loopbackPortBound(port)) return *bound;
  QUdpSocket probe;
  return !probe.bind(QHostAddress(QHostAddress::LocalHost), port,
                     QAbstractSocket::DontShareAddress);
}

}  // namespace

// Drops index i when the running total of expected losses passes a whole number there, which
// spreads the losses evenly and makes them repeatable. At 25 percent and offset 0, index 3 is
// dropped (floor 1.0 against floor 0.75), then 7, 11 and so on. An offset of 1 moves the first
// drop to index 2.
std::function<bool(std::size_t)> FakeLossPattern(double percent, std::size_t offset) {
  return [percent, offset](std::size_t i) {
    return std::floor(static_cast<double>(i + 1 + offset) * percent / 100.0) >
           std::floor(static_cast<double>(i + offset) * percent / 100.0);
  };
}

// State of one relay and client tunnel pair. Without an encoder, packets keep the relay's
// numbering and only `written` matters. With one, Encode remembers what goes in, TakePending
// recognises it on the way out, and the two maps translate numbers both ways. The timer and reader
// handlers hold its raw address, so it must stay at one place on the heap.
struct FakeRelayServer::VideoLink {
  FakeVideoTunnel t;
  std::uint32_t session_id = 0;
  std::size_t index = 0;           // first transmissions towards the client
  BoundedMap<bool> written;        // relay (SSRC, seq) forwarded or handed to the encoder

  // The encoder; proc is set while it is wanted and has not failed. Server thread only.
  LinuxPeer* proc = nullptr;
  QUdpSocket* sock = nullptr;  // writes to the encoder and reads what it sends on
  std::unique_ptr<UDPReader> reader;  // sock's
  DatagramPeer gst;                   // the encoder's input port
  QTimer* poll = nullptr;
  quint16 gst_port = 0;
  int waited_ms = 0;
  // Set once the encoder's port is seen bound. Until then first transmissions collect in
  // `waiting`, since datagrams sent to an unbound port would be lost.
  bool ready = false;
  std::deque<Bytes> waiting;  // before the encoder has bound its port
  // Packets inside the encoder by (timestamp, payload hash), oldest first per key; entries carry
  // an id so that the bound on `order` can evict exactly the oldest.
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::deque<std::pair<std::uint64_t, std::uint64_t>>>
      pending;
  // One entry per encoded packet in order of entry, including packets that have since come out.
  // Such stale entries leave only through the size bound in Encode.
  std::deque<std::pair<std::uint64_t, std::pair<std::uint32_t, std::uint64_t>>> order;
  std::uint64_t next_id = 0;
  BoundedMap<std::uint64_t> out_to_relay;
  BoundedMap<std::uint64_t> relay_to_out;
  BoundedMap<bool> fec_out;  // numbers of FEC packets sent to the client

  // The timer goes first so that it can't poll a link being torn down, and the reader goes before
  // the socket it was built on.
  ~VideoLink() {
    delete poll;
    delete proc;  // kills it
    reader.reset();
    delete sock;
  }

  void Encode(ByteView d) {
    // The key leaves out SSRC and sequence number, so a packet is still recognised if the encoder
    // renumbers it. It is registered before the write, so the entry is in place when the encoder's
    // output arrives.
    const auto key = std::make_pair(get32(d, 4), payloadHash(d));
    const std::uint64_t id = next_id++;
    pending[key].push_back({id, rtpKey(d)});
    order.push_back({id, key});
    while (order.size() > kMapLimit) {
      auto it = pending.find(order.front().second);
      // The ids tell a stale `order` entry from a live one. If packet 7 has already come out and
      // packet 9 with the same key is still inside, evicting entry 7 finds 9 at the front and
      // leaves it alone.
      if (it != pending.end() && !it->second.empty() && it->second.front().first == order.front().first) {
        it->second.pop_front();
        if (it->second.empty()) pending.erase(it);
      }
      order.pop_front();
    }
    (void)reader->WriteTo(d, gst);
  }
  std::optional<std::uint64_t> TakePending(ByteView d) {
    auto it = pending.find(std::make_pair(get32(d, 4), payloadHash(d)));
    if (it == pending.end()) return std::nullopt;
    // front() relies on a key being erased together with its last entry, here and in Encode, so a
    // key that is found has at least one packet. Packets with equal keys are matched first in,
    // first out.
    const std::uint64_t relay = it->second.front().second;
    it->second.pop_front();
    if (it->second.empty()) pending.erase(it);
    return relay;
  }
};

// Defined here because deleting needs the complete VideoLink for its destructor to run.
void FakeRelayServer::VideoLinkDelete::operator()(VideoLink* link) const { delete link; }

// The full path's emitter: a new envelope into out.
auto FakeRelayServer::toOut(std::vector<Out>& out) {
  // The lambda holds out by reference and must not outlive it. Each call wraps the data in a
  // tunnel envelope, which makes a copy, so the view passed in need not last longer than the call.
  return [&out](ByteView data, std::uint32_t sid, std::uint16_t tunnel, const Sender& to) {
    out.push_back({wire::TunnelData(sid, tunnel, data), to});
  };
}

std::vector<int> FakeRelayServer::ReceiveBufferSizes() const {
  std::vector<int> sizes;
  if (server_thread_.Stopped()) return sizes;
  const auto size = [](QUdpSocket& s) {
    return s.socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
  };
  // Sockets are inspected inside the callback given to runOnServer, and mu_ is taken there because
  // it guards the list of links. The main socket's size comes first, followed by one for each link
  // that has an encoder socket.
  runOnServer([&] {
    if (socket_ != nullptr) sizes.push_back(size(*socket_));
    std::lock_guard lock(mu_);
    for (const auto& link : video_links_) {
      if (link->sock != nullptr) sizes.push_back(size(*link->sock));
    }
  });
  return sizes;
}

// Has to come before any tunnel request or video datagram is handled, as those paths dereference
// video_ without testing it. The statistics start from zero, but links that already exist are
// kept.
void FakeRelayServer::EnableVideo(const FakeVideoConfig& cfg) {
  std::lock_guard lock(mu_);
  video_ = cfg;
  video_stats_ = {};
}

FakeVideoStats FakeRelayServer::VideoStats() const {
  std::lock_guard lock(mu_);
  return video_stats_;
}

// The predicate sees the live statistics and not a copy, so it should only read them and return
// quickly.
bool FakeRelayServer::WaitForVideo(const std::function<bool(const FakeVideoStats&)>& pred,
                                   int timeout_ms) const {
  return waitLocked([&] { return pred(video_stats_); }, timeout_ms);
}

void FakeRelayServer::videoForgetLocked() {
  // Links are parked instead of destroyed because the caller holds mu_ and a link's destructor
  // ends a process. videoBuryDead finishes the job.
  for (auto& link : video_links_) video_dead_.push_back(std::move(link));
  video_links_.clear();
  video_held_.clear();
  // The next request takes the first configured client port again. Only the tunnel list is cleared
  // below; the packet counters run on.
  video_next_ = 0;
  video_stats_.tunnels.clear();
}

void FakeRelayServer::videoBuryDead() {
  // Declared outside the locked block so that the links are destroyed after mu_ has been released.
  std::vector<VideoLinkPtr> dead;
  {
    std::lock_guard lock(mu_);
    dead.swap(video_dead_);
  }
}

// Returns true when the datagram has been dealt with, even if that meant only counting it, and
// false when it isn't video's and the caller should look further. Tunnel requests are taken from
// the relay side alone, and one that can't be parsed is consumed without an answer.
bool FakeRelayServer::videoLocked(const FakeDatagram& d, Peer& peer, std::uint8_t role,
                                  Peer* other, std::vector<Out>& out) {
  const FakeHeader& h = d.header;
  if (h.tunnel_id == 0 && h.type == wire::TypeRequestTunnel) {
    if (role != wire::RoleProxy) return false;
    const auto r = wire::ReadRequestTunnel(h.payload);
    if (!r) return true;
    ++video_stats_.requests;
    videoRequestLocked(peer, other, {peer.session_id, r->request_id, r->local_port}, out);
    return true;
  }
  if (h.type != wire::TypeTunnelData || h.tunnel_id == 0) return false;
  const bool from_relay = role == wire::RoleProxy;
  std::uint8_t theirs = 0;
  VideoLink* link = videoLinkLocked(peer.session_id, h.tunnel_id, from_relay, &theirs);
  if (link == nullptr) return false;
  // Both ends must have their tunnel on record before data crosses. Until then the datagram is
  // counted as held and not kept, so nothing is replayed later.
  if (peer.tunnels.count(h.tunnel_id) == 0 || other == nullptr ||
      other->tunnels.count(theirs) == 0) {
    ++state_.bridge_held;
    return true;
  }
  if (from_relay) {
    videoFromRelayLocked(*link, h.payload, toOut(out));
  } else {
    videoFromClientLocked(*link, h.payload, out);
  }
  return true;
}

FakeRelayServer::VideoLink* FakeRelayServer::videoLinkLocked(std::uint32_t sid,
                                                              std::uint8_t tunnel_id,
                                                              bool from_relay,
                                                              std::uint8_t* theirs) {
  // Configured ids have 16 bits but the header's id is compared as 8, so only the low byte
  // decides: 0x0102 answers to tunnel 2. *theirs is written only when a link is found.
  const auto low = [](std::uint16_t id) { return static_cast<std::uint8_t>(id & 0xFF); };
  for (auto& link : video_links_) {
    if (link->session_id != sid) continue;
    const FakeVideoTunnel& t = link->t;
    if (tunnel_id != low(from_relay ? t.relay_tunnel_id : t.client_tunnel_id)) continue;
    *theirs = low(from_relay ? t.client_tunnel_id : t.relay_tunnel_id);
    return link.get();
  }
  return nullptr;
}

// Only the relay's datagrams on a link without an encoder: the client's (NACKs to translate) and
// the encoder's path go the full way.
int FakeRelayServer::videoFastLocked(ByteView payload, std::uint8_t tunnel_id, Peer& peer,
                                     std::uint8_t role, Peer* other, FastRoute& r) {
  // Result codes: 0 means no video link has this tunnel, -1 sends the datagram through
  // videoLocked, and 1 means it is finished. With 1, r is filled only if the packet is to be
  // forwarded; a dropped or held one leaves r as it was.
  const bool from_relay = role == wire::RoleProxy;
  std::uint8_t theirs = 0;
  VideoLink* link = videoLinkLocked(peer.session_id, tunnel_id, from_relay, &theirs);
  if (link == nullptr) return 0;
  if (!from_relay || link->proc != nullptr) return -1;
  if (peer.tunnels.count(tunnel_id) == 0 || other == nullptr ||
      other->tunnels.count(theirs) == 0) {
    ++state_.bridge_held;
    return 1;
  }
  // The emitter can ignore the data view because a link without an encoder forwards the payload
  // unchanged. Only the route has to be reported.
  videoFromRelayLocked(*link, payload,
                       [&r](ByteView, std::uint32_t sid, std::uint16_t tunnel, const Sender& to) {
                         r = {true, sid, tunnel, to};
                       });
  return 1;
}

void FakeRelayServer::videoRequestLocked(const Peer& relay, const Peer* client,
                                         const HeldRequest& r, std::vector<Out>& out) {
  const FakeVideoConfig& cfg = *video_;
  const std::uint32_t sid = r.session_id;
  // A repeated request gets the same OpenTunnel again instead of a second pair, so a relay that
  // missed the answer can ask again without using up a port or an id.
  for (const auto& link : video_links_) {
    if (link->session_id == sid && link->t.request_id == r.request_id &&
        link->t.relay_port == r.port) {
      out.push_back({wire::OpenTunnel(sid, {link->t.relay_tunnel_id, wire::TunnelUDPForward, port_,
                                            r.port, ""}),
                     relay.at});
      return;
    }
  }
  // Without a client there is nobody to open the other end for. The request waits once, however
  // often it is repeated, until videoPairedLocked replays it.
  if (client == nullptr) {
    const bool known = std::any_of(video_held_.begin(), video_held_.end(), [&](const HeldRequest& h) {
      return h.session_id == sid && h.request_id == r.request_id && h.port == r.port;
    });
    if (!known) video_held_.push_back(r);
    return;
  }
  // True while at least one RTSP pair is open, that is, more pairs were counted than closed. The
  // requested port then takes precedence over the configured list.
  const bool setupPort = cfg.rtsp_ports_from_request && rtsp_ &&
                         rtsp_stats_.pairs > rtsp_stats_.pairs_closed;
  const bool fromRequest = cfg.client_port_from_request || setupPort;
  if (fromRequest) {
    // A fresh request for the port of an open pair: the camera connection behind the old one
    // has gone (RTSP), so the old pair goes on both sides.
    for (auto it = video_links_.begin(); it != video_links_.end();) {
      if ((*it)->session_id != sid || (*it)->t.relay_port != r.port) {
        ++it;
        continue;
      }
      out.push_back({wire::CloseTunnel(sid, (*it)->t.client_tunnel_id), client->at});
      out.push_back({wire::CloseTunnel(sid, (*it)->t.relay_tunnel_id), relay.at});
      // Moved to the dead list for the same reason as in videoForgetLocked: mu_ is held, and
      // destroying the link could end an encoder.
      video_dead_.push_back(std::move(*it));
      it = video_links_.erase(it);
    }
  }
  // The counter advances even if the request is refused below. With client ports 5000 and 5002,
  // the third request has n = 2 and is not listed: it gets 5002 again if rtsp_ports_from_request
  // is set, and a NACK otherwise.
  const std::size_t n = video_next_++;
  const bool listed = !fromRequest && n < cfg.client_local_ports.size();
  const bool lastAgain = !fromRequest && !listed && cfg.rtsp_ports_from_request &&
                         !cfg.client_local_ports.empty();
  if (!fromRequest && !listed && !lastAgain) {
    ++video_stats_.refused;
    out.push_back({wire::RequestTunnelNACK(sid, r.request_id, 2), relay.at});
    return;
  }
  // The base plus n is only a preference. With base 20 the second pair asks for 21 and gets the
  // next free id if that is taken; 0 means that none is left.
  const std::uint16_t relayID =
      freeTunnelIdLocked(sid, true, static_cast<std::uint16_t>(cfg.relay_tunnel_base + n));
  const std::uint16_t clientID =
      freeTunnelIdLocked(sid, false, static_cast<std::uint16_t>(cfg.client_tunnel_base + n));
  if (relayID == 0 || clientID == 0) {
    ++video_stats_.refused;
    out.push_back({wire::RequestTunnelNACK(sid, r.request_id, 2), relay.at});
    return;
  }
  VideoLinkPtr link(new VideoLink);
  link->session_id = sid;
  link->t = {r.port, r.request_id, relayID, clientID,
             listed      ? cfg.client_local_ports[n]
             : lastAgain ? cfg.client_local_ports.back()
             : cfg.client_port_map.count(r.port) ? cfg.client_port_map.at(r.port)
                                                 : r.port};
  // The client first: the relay starts sending as soon as it has its side.
  out.push_back({wire::OpenTunnel(sid, {link->t.client_tunnel_id, wire::TunnelUDPForward, port_,
                                        link->t.client_local_port, ""}),
                 client->at});
  out.push_back({wire::OpenTunnel(sid, {link->t.relay_tunnel_id, wire::TunnelUDPForward, port_,
                                        r.port, ""}),
                 relay.at});
  video_stats_.tunnels.push_back(link->t);
  // Runs before later packets can reach the link, so the first one already finds proc set. If the
  // encoder can't be started, proc stays null and the pair works without FEC.
  if (cfg.fec) videoStartPipelineLocked(*link);
  video_links_.push_back(std::move(link));
}

// Searches ids 2 to 255 upwards from the preferred one, wrapping from 255 to 2, and returns 0 when
// all are held. Each side has its own set of held ids, so relay and client may use the same
// number.
std::uint16_t FakeRelayServer::freeTunnelIdLocked(std::uint32_t sid, bool relay,
                                                  std::uint16_t from) const {
  constexpr int kFirst = 2, kLast = 255, kSpan = kLast - kFirst + 1;
  std::set<std::uint8_t> held;
  const auto low = [](std::uint16_t id) { return static_cast<std::uint8_t>(id & 0xFF); };
  if (bridge_) held.insert(low(relay ? bridge_->relay_tunnel_id : bridge_->client_tunnel_id));
  if (rtsp_ && !relay) held.insert(low(rtsp_->client_tunnel_id));
  if (relay) {
    for (const auto& [link, id] : rtsp_relay_open_) held.insert(id);
    for (const auto& [id, link] : rtsp_waiting_) held.insert(low(id));
  }
  for (const auto& link : video_links_) {
    if (link->session_id == sid) held.insert(low(relay ? link->t.relay_tunnel_id : link->t.client_tunnel_id));
  }
  // Preferences outside the range are folded into it: 300 becomes 2 + 300 % 254 = 48.
  const int start = from < kFirst || from > kLast ? kFirst + (from % kSpan) : from;
  for (int i = 0; i < kSpan; ++i) {
    const int id = kFirst + (start - kFirst + i) % kSpan;
    if (held.count(static_cast<std::uint8_t>(id)) == 0) return static_cast<std::uint16_t>(id);
  }
  return 0;
}

// The close messages are queued before videoForgetLocked empties the list, since the links hold
// the ids to close. If the client is absent or not proven, the pairs are just forgotten.
void FakeRelayServer::videoRelayRegisteredLocked(std::uint32_t sid, std::vector<Out>& out) {
  auto& clients = peers_[wire::RoleClient];
  auto it = clients.find(sid);
  Peer* client = (it != clients.end() && it->second.proven) ? &it->second : nullptr;
  for (const auto& link : video_links_) {
    if (client == nullptr || link->session_id != sid) continue;
    out.push_back({wire::CloseTunnel(sid, link->t.client_tunnel_id), client->at});
    // The id may stand for a new tunnel soon; it counts once the client proves that one.
    client->tunnels.erase(static_cast<std::uint8_t>(link->t.client_tunnel_id & 0xFF));
  }
  videoForgetLocked();
}

void FakeRelayServer::videoPairedLocked(const Peer& relay, const Peer& client,
                                        std::vector<Out>& out) {
  const std::uint32_t sid = relay.session_id;
  // Pairs that already exist are opened again towards the client only; the relay's end is left as
  // it is.
  for (const auto& link : video_links_) {
    if (link->session_id != sid) continue;
    out.push_back({wire::OpenTunnel(sid, {link->t.client_tunnel_id, wire::TunnelUDPForward, port_,
                                          link->t.client_local_port, ""}),
                   client.at});
  }
  // Held requests are moved out first, because videoRequestLocked works on the same container when
  // it has no client. They are replayed in the order they came, so the configured ports are handed
  // out in that order too.
  std::vector<HeldRequest> held;
  for (auto it = video_held_.begin(); it != video_held_.end();) {
    if (it->session_id == sid) {
      held.push_back(*it);
      it = video_held_.erase(it);
    } else {
      ++it;
    }
  }
  for (const HeldRequest& r : held) videoRequestLocked(relay, &client, r, out);
}

template <typename Emit>
bool FakeRelayServer::videoToClientLocked(VideoLink& link, ByteView data, Emit&& pass) {
  auto& clients = peers_[wire::RoleClient];
  auto it = clients.find(link.session_id);
  const std::uint8_t id = static_cast<std::uint8_t>(link.t.client_tunnel_id & 0xFF);
  // Checked here as well as in the callers' path, because encoder output arrives from its own
  // handler and has not been through videoLocked.
  if (it == clients.end() || !it->second.proven || it->second.tunnels.count(id) == 0) {
    ++state_.bridge_held;
    return false;
  }
  pass(data, link.session_id, link.t.client_tunnel_id, it->second.at);
  ++video_stats_.to_client;
  ++state_.bridge_forwarded;
  return true;
}

// Unlike the way to the client, data for an absent or unproven relay is discarded without being
// counted as held.
void FakeRelayServer::videoToRelayLocked(VideoLink& link, const Bytes& data,
                                         std::vector<Out>& out) {
  auto& relays = peers_[wire::RoleProxy];
  auto it = relays.find(link.session_id);
  if (it == relays.end() || !it->second.proven) return;
  out.push_back({wire::TunnelData(link.session_id, link.t.relay_tunnel_id, data), it->second.at});
  ++state_.bridge_forwarded;
}

template <typename Emit>
void FakeRelayServer::videoFirstToClientLocked(VideoLink& link, ByteView data, bool fec,
                                               Emit&& pass) {
  // The index advances for dropped packets and FEC packets too, but not for retransmissions, RTCP
  // or other data. The drop pattern thus depends only on the order of first transmissions, and a
  // resent packet gets through.
  const std::size_t index = link.index++;
  if (video_->drop && video_->drop(index)) {
    ++video_stats_.dropped;
    if (fec) ++video_stats_.dropped_fec;
    return;
  }
  if (videoToClientLocked(link, data, pass) && fec) ++video_stats_.fec_to_client;
}

template <typename Emit>
void FakeRelayServer::videoFromRelayLocked(VideoLink& link, ByteView data, Emit&& pass) {
  ++video_stats_.from_relay;
  if (wire::IsRTCP(data)) {
    ++video_stats_.rtcp_from_relay;
    videoToClientLocked(link, data, pass);
    return;
  }
  if (!isRTP(data)) {  // not ours to judge: passes as it came
    videoToClientLocked(link, data, pass);
    return;
  }
  const std::uint64_t key = rtpKey(data);
  const bool encoding = link.proc != nullptr;
  // A number seen before on this link is taken for a retransmission and bypasses the drop pattern.
  // `written` forgets the oldest keys, so a repeat arriving more than 4096 new packets later
  // counts as a first transmission.
  if (link.written.Contains(key)) {
    ++video_stats_.retransmits_from_relay;
    if (!encoding) {
      if (videoToClientLocked(link, data, pass)) ++video_stats_.retransmits_to_client;
      return;
    }
    // The client lost the encoder's number for it; a packet still inside the encoder has none.
    const std::uint64_t* to = link.relay_to_out.Find(key);
    if (to == nullptr) return;
    // The view is read-only, so the header is rewritten in a copy. If the relay's packet 100 left
    // the encoder as 105, a retransmission of 100 goes out as 105, the number the client asked
    // for.
    Bytes again(data.begin(), data.end());
    put16(again, 2, keySeq(*to));
    put32(again, 8, keySSRC(*to));
    if (videoToClientLocked(link, again, pass)) ++video_stats_.retransmits_to_client;
    return;
  }
  // Recorded before the packet is sent, dropped or queued, so that a NACK for a dropped packet can
  // still be translated and the relay's answer is recognised as a retransmission.
  link.written.Put(key, true);
  if (!encoding) {
    videoFirstToClientLocked(link, data, false, pass);
  } else if (!link.ready) {
    if (link.waiting.size() < kWaitingLimit) link.waiting.emplace_back(data.begin(), data.end());
  } else {
    link.Encode(data);
  }
}

void FakeRelayServer::videoFromClientLocked(VideoLink& link, const Bytes& data,
                                            std::vector<Out>& out) {
  const std::vector<wire::GenericNackMsg> nacks = wire::ReadGenericNacks(data);
  if (nacks.empty()) ++video_stats_.other_from_client;
  for (const wire::GenericNackMsg& n : nacks) {
    ++video_stats_.nacks_from_client;
    video_stats_.nack_seqs_from_client += n.seqs.size();
  }
  // Anything without a Generic NACK goes on unchanged. Once NACKs are translated, only the NCK
  // requests built from them are sent and the client's datagram itself is not.
  if (nacks.empty() || !video_->translate_nacks) {
    videoToRelayLocked(link, data, out);
    return;
  }
  const bool encoding = link.proc != nullptr;
  for (const wire::GenericNackMsg& n : nacks) {
    std::vector<std::uint64_t> mapped;
    for (std::uint16_t seq : n.seqs) {
      const std::uint64_t k = rtpKey(n.media_ssrc, seq);
      if (encoding) {
        if (const std::uint64_t* relay = link.out_to_relay.Find(k)) {
          mapped.push_back(*relay);
          continue;
        }
        // The relay has never seen FEC packets and can't resend them. Such a number is counted
        // here and again as unmapped below.
        if (link.fec_out.Contains(k)) ++video_stats_.nack_seqs_fec;
      } else if (link.written.Contains(k)) {
        // Without an encoder both sides use the same numbers, so it is enough to know that the
        // relay sent this one.
        mapped.push_back(k);
        continue;
      }
      ++video_stats_.nack_seqs_unmapped;
    }
    // One message per run of one SSRC, at most 32 numbers each.
    for (std::size_t at = 0; at < mapped.size();) {
      const std::uint32_t ssrc = keySSRC(mapped[at]);
      std::vector<std::uint16_t> seqs;
      // The first entry always satisfies these conditions, so every round moves on by at least
      // one. Forty numbers of one SSRC become a request of 32 and one of 8.
      while (at < mapped.size() && keySSRC(mapped[at]) == ssrc && seqs.size() < 32) {
        seqs.push_back(keySeq(mapped[at++]));
      }
      videoToRelayLocked(link, wire::NCKRequest(ssrc, seqs), out);
      ++video_stats_.nck_to_relay;
      video_stats_.nck_seqs_to_relay += seqs.size();
    }
  }
}

// Sets up relay packet, gst_port, encoder, sock, videoOnPipelineOutput. Every failure leaves proc
// null and a reason in fec_error, which makes the other methods treat the link as one without an
// encoder.
void FakeRelayServer::videoStartPipelineLocked(VideoLink& link) {
  const FakeVideoConfig& cfg = *video_;
  const QString gst = LinuxProgram(cfg.gst_launch);
  if (gst.isEmpty()) {
    video_stats_.fec_error = "gst-launch-1.0 not found: video passes without FEC";
    return;
  }
  // Parentless, on the server thread: the link deletes them, before Down deletes live_.
  link.sock = new QUdpSocket();
  if (!link.sock->bind(QHostAddress(QHostAddress::LocalHost), 0)) {
    video_stats_.fec_error = "cannot bind the encoder's output port: " +
                             link.sock->errorString().toStdString();
    delete link.sock;
    link.sock = nullptr;
    return;
  }
  PrepareUDPSocket(*link.sock);  // after bind: before it, Qt has no socket to set it on
  // The handlers capture the link's address, which stays valid when its owning pointer moves into
  // video_links_. They still look it up in that list before using it.
  VideoLink* l = &link;
  link.reader = std::make_unique<UDPReader>(*link.sock, [this, l](ByteView d, const DatagramPeer&) {
    videoOnPipelineOutput(l, d);
    return true;
  });
  link.reader->Start();
  {
    QUdpSocket pick;
    // Port 0 lets the kernel choose a port. The socket closes at the end of this block, because
    // the encoder has to bind that port itself.
    pick.bind(QHostAddress(QHostAddress::LocalHost), 0);
    link.gst_port = pick.localPort();
  }
  link.gst = DatagramPeerOf(QHostAddress(QHostAddress::LocalHost), link.gst_port);
  // The encoder listens on gst_port and sends media and FEC packets to sock's port. FEC packets
  // carry fec_pt, by which videoOnPipelineOutput tells them from media.
  const QStringList args = {
      QStringLiteral("-q"),
      QStringLiteral("udpsrc"),
      QStringLiteral("address=127.0.0.1"),
      QStringLiteral("port=%1").arg(link.gst_port),
      QStringLiteral("reuse=false"),
      QStringLiteral("buffer-size=4194304"),
      QStringLiteral("caps=application/x-rtp"),
      QStringLiteral("!"),
      QStringLiteral("rtpulpfecenc"),
      QStringLiteral("pt=%1").arg(cfg.fec_pt),
      QStringLiteral("percentage=%1").arg(cfg.fec_percentage),
      QStringLiteral("!"),
      QStringLiteral("udpsink"),
      QStringLiteral("host=127.0.0.1"),
      QStringLiteral("port=%1").arg(link.sock->localPort()),
      QStringLiteral("sync=false"),
      QStringLiteral("async=false"),
  };
  // mu_ is held: the waits must not run this thread's handlers, which take it.
  link.proc = new LinuxPeer();
  link.proc->SetEventsWhileWaiting(false);
  if (!link.proc->Start(gst, args)) {
    video_stats_.fec_error = "gst-launch-1.0 did not start: " + link.proc->Error().toStdString();
    delete link.proc;
    link.proc = nullptr;
    return;
  }
  link.poll = new QTimer();
  link.poll->setInterval(kPollMs);
  // The timer is also the connection's context object, so deleting it in the link's destructor
  // removes the connection.
  QObject::connect(link.poll, &QTimer::timeout, link.poll, [this, l] { videoPollPipeline(l); });
  link.poll->start();
}

void FakeRelayServer::videoPollPipeline(VideoLink* link) {
  std::vector<Out> out;
  std::unique_ptr<LinuxPeer> failed_proc;  // ended outside the lock
  {
    std::lock_guard lock(mu_);
    const bool alive = std::any_of(video_links_.begin(), video_links_.end(),
                                   [&](const VideoLinkPtr& l) { return l.get() == link; });
    // The pointer is compared with the live links before it is used, since the link may have been
    // forgotten in the meantime.
    if (!alive || link->proc == nullptr || link->ready) return;
    link->waited_ms += kPollMs;
    std::string failed;
    // The process is checked before the port, so an encoder that has ended counts as failed
    // whatever the port's state.
    if (!link->proc->Running()) {
      failed = "gst-launch-1.0 ended: " +
               (link->proc->Stdout() + link->proc->Stderr()).trimmed().toStdString();
    } else if (portBound(link->gst_port)) {
      link->ready = true;
      link->poll->stop();
      // The backlog goes in under the same lock that sets `ready`, so no newer packet can overtake
      // it.
      for (const Bytes& d : link->waiting) link->Encode(d);
      link->waiting.clear();
    } else if (link->waited_ms >= kPipelineStartMs) {
      failed = "gst-launch-1.0 did not bind its port in time";
    }
    if (!failed.empty()) {
      video_stats_.fec_error = failed;
      link->poll->stop();
      link->proc->Terminate();
      failed_proc.reset(link->proc);
      // From here on the link works without an encoder. The queued packets go out in order as
      // first transmissions, so the drop pattern applies to them, and as they are already in
      // `written`, NACKs for them can be answered.
      link->proc = nullptr;
      std::deque<Bytes> waiting;
      waiting.swap(link->waiting);
      for (const Bytes& d : waiting) videoFirstToClientLocked(*link, d, false, toOut(out));
    }
  }
  changed_.notify_all();
  failed_proc.reset();  // kills it
  // Sending waits until mu_ is released; the envelopes in out own their bytes and need nothing
  // from the link.
  for (Out& o : out) send(std::move(o.bytes), o.to.host, o.to.port);
}

void FakeRelayServer::videoOnPipelineOutput(VideoLink* link, ByteView d) {
  std::vector<Out> out;
  {
    std::lock_guard lock(mu_);
    const bool alive = std::any_of(video_links_.begin(), video_links_.end(),
                                   [&](const VideoLinkPtr& l) { return l.get() == link; });
    if (!alive || link->proc == nullptr) return;
    if (!isRTP(d)) {
      videoFirstToClientLocked(*link, d, false, toOut(out));
    } else if (const std::uint64_t key = rtpKey(d); (d[1] & 0x7F) == video_->fec_pt) {
      link->fec_out.Put(key, true);
      videoFirstToClientLocked(*link, d, true, toOut(out));
    } else {
      // Both maps are filled before the drop decision, since dropped packets are the ones the
      // client will NACK. A packet with no pending entry is still forwarded, but NACKs for it
      // count as unmapped.
      if (auto relay = link->TakePending(d)) {
        link->out_to_relay.Put(key, *relay);
        link->relay_to_out.Put(*relay, key);
      }
      videoFirstToClientLocked(*link, d, false, toOut(out));
    }
  }
  changed_.notify_all();
  for (Out& o : out) send(std::move(o.bytes), o.to.host, o.to.port);
}

}  // namespace quibo::testsupport
