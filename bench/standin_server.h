#pragma once

// A minimal stand-in for the relay server, for benchmarks of the engines' own ceilings (the
// shared fake records, parses and checks proofs, and so measures itself): one plain socket, one
// thread, the protocol codec and nothing else. It ACKs every REGISTER and answers keepalives;
// a relay's REQUEST_TUNNEL gets OPEN_TUNNEL kind 5 (tunnel kRelayVideo, local port as asked),
// a client's REGISTER gets OPEN_TUNNEL kind 5 (tunnel kClientVideo) for the ground port when one
// is set, and, in echo mode, a relay's REGISTER gets the MAVLink tunnel (kind 1, kRelayMavlink).
// With a MAVLink port set (forward mode), a relay's REGISTER gets the MAVLink tunnel and a
// client's REGISTER the endpoint tunnel (kind 2, kClientMavlink, on that local port).
// Tunnel data is, by mode:
//   Echo    - sent back to its sender on the same tunnel;
//   Forward - re-headed in place and passed between the relay's and the client's tunnels (video
//             kRelayVideo <-> kClientVideo, MAVLink kRelayMavlink <-> kClientMavlink);
//   Count   - only counted.
// Tunnel proofs are not checked. Linux only, like the other UDP benchmarks.

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "bench_cpu.h"
#include "bench_udp.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "support/engine_test_util.h"

namespace quibo::bench {

class StandInServer {
 public:
  enum class Mode { Echo, Forward, Count };
  static constexpr std::uint16_t kRelayMavlink = 7;
  static constexpr std::uint16_t kRelayVideo = 20;
  static constexpr std::uint16_t kClientVideo = 40;
  static constexpr std::uint16_t kClientMavlink = 8;

  explicit StandInServer(Mode mode, std::uint16_t groundPort = 0, std::uint16_t mavlinkPort = 0)
      : mode_(mode), groundPort_(groundPort), mavlinkPort_(mavlinkPort),
        thread_([this] { run(); }) {
    nameThread(thread_, "bench-standin");
  }
  ~StandInServer() {
    stop_ = true;
    thread_.join();
  }
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  std::uint16_t port() const { return sock_.port; }
  // The server's socket, from which a benchmark may send as the server does; the client's
  // port, once it registered.
  const Sock& sock() const { return sock_; }
  std::uint16_t clientPort() const { return clientPort_; }
  // Tunnel data received (every mode) and passed on (echo and forward).
  std::uint64_t received() const { return received_; }
  std::uint64_t passed() const { return passed_; }
  // Both video tunnels are open (forward mode), or the relay's (count mode).
  bool videoOpen() const { return videoOpen_; }
  // Both sides registered (forward mode).
  bool paired() const { return paired_; }

 private:
  struct Side {
    sockaddr_in at{};
    bool known = false;
  };

  // Reads in batches (recvmmsg) until a batch comes back short: the socket is empty.
  void run() {
    constexpr std::size_t kBatch = 32, kSlot = 65536;
    std::vector<std::uint8_t> buf(kBatch * kSlot);
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_in, kBatch> from{};
    std::array<mmsghdr, kBatch> msgs{};
    while (!stop_) {
      pollfd p{sock_.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      for (;;) {
        for (std::size_t i = 0; i < kBatch; ++i) {
          iov[i] = {buf.data() + i * kSlot, kSlot};
          msgs[i].msg_hdr = msghdr{};
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(sock_.fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
          const auto k = static_cast<std::size_t>(i);
          handle(buf.data() + k * kSlot, msgs[k].msg_len, from[k]);
        }
        flushOut();  // the batch's passed datagrams, from their read slots, in one sendmmsg
        if (static_cast<std::size_t>(n) < kBatch) break;
      }
    }
  }

  // A datagram passed on (echoed or forwarded): sent with the rest of its read batch.
  void queueOut(std::uint8_t* d, std::size_t n, const sockaddr_in& to) {
    const std::size_t k = outN_++;
    outTo_[k] = to;
    outIov_[k] = {d, n};
    outMsgs_[k].msg_hdr = msghdr{};
    outMsgs_[k].msg_hdr.msg_name = &outTo_[k];
    outMsgs_[k].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    outMsgs_[k].msg_hdr.msg_iov = &outIov_[k];
    outMsgs_[k].msg_hdr.msg_iovlen = 1;
  }
  void flushOut() {
    for (std::size_t next = 0; next < outN_;) {
      const int sent = ::sendmmsg(sock_.fd, outMsgs_.data() + next,
                                  static_cast<unsigned>(outN_ - next), 0);
      next += sent > 0 ? static_cast<std::size_t>(sent) : 1;  // a failed one is dropped
    }
    outN_ = 0;
  }
  void sendTo(const Bytes& d, const sockaddr_in& to) {
    flushOut();  // in order after what this batch passed on
    ::sendto(sock_.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void control(std::uint8_t type, std::uint32_t sid, const Bytes& payload,
               const sockaddr_in& to) {
    sendTo(protocol::EncodeEnvelope({type, sid, protocol::TunnelIDControl, payload}), to);
  }
  void openVideoOnClient() {
    if (!client_.known || groundPort_ == 0 || clientOpened_) return;
    clientOpened_ = true;
    control(protocol::TypeOpenTunnel, sid_,
            testsupport::OpenTunnelPayload(kClientVideo, protocol::TunnelUDPForward, port(),
                                           groundPort_, ""),
            client_.at);
  }

  void handle(std::uint8_t* d, std::size_t n, const sockaddr_in& from) {
    if (n < protocol::HeaderSizeV2 || d[0] != 'Q' || d[1] != 'B') return;
    const std::uint8_t type = d[3];
    const std::uint32_t sid = GetU32(d + 4);
    const std::uint8_t tunnel = d[8];
    const ByteView payload(d + protocol::HeaderSizeV2, n - protocol::HeaderSizeV2);
    if (type == protocol::TypeTunnelData && tunnel != 0) {
      ++received_;
      if (mode_ == Mode::Echo) {
        queueOut(d, n, from);
        ++passed_;
      } else if (mode_ == Mode::Forward) {
        std::uint16_t other = 0;
        if (tunnel == kRelayVideo) other = kClientVideo;
        if (tunnel == kClientVideo) other = kRelayVideo;
        if (tunnel == kRelayMavlink) other = kClientMavlink;
        if (tunnel == kClientMavlink) other = kRelayMavlink;
        const bool toClient = other == kClientVideo || other == kClientMavlink;
        const Side& to = toClient ? client_ : relay_;
        if (other == 0 || !to.known) return;
        d[8] = static_cast<std::uint8_t>(other);
        queueOut(d, n, to.at);
        ++passed_;
      }
      return;
    }
    if (tunnel != 0) return;
    sid_ = sid;
    switch (type) {
      case protocol::TypeRegister: {
        const std::uint8_t role = payload.empty() ? 0 : payload[0];
        control(protocol::TypeACK, sid, {}, from);
        if (role == protocol::RoleProxy) {
          relay_ = {from, true};
          if (mode_ == Mode::Echo || mavlinkPort_ != 0) {
            control(protocol::TypeOpenTunnel, sid,
                    testsupport::OpenTunnelPayload(kRelayMavlink, protocol::TunnelUDPConnect,
                                                   port(), 14550, "@mavlink"),
                    from);
          }
        } else if (role == protocol::RoleClient) {
          client_ = {from, true};
          clientPort_ = ntohs(from.sin_port);
          openVideoOnClient();
          if (mavlinkPort_ != 0) {
            control(protocol::TypeOpenTunnel, sid,
                    testsupport::OpenTunnelPayload(kClientMavlink, protocol::TunnelUDPListen,
                                                   port(), mavlinkPort_, ""),
                    from);
          }
        }
        break;
      }
      case protocol::TypeRequestTunnel: {
        if (payload.size() < 4) return;
        const std::uint16_t localPort = GetU16(payload.data() + 2);
        control(protocol::TypeOpenTunnel, sid,
                testsupport::OpenTunnelPayload(kRelayVideo, protocol::TunnelUDPForward, port(),
                                               localPort, ""),
                from);
        videoOpen_ = mode_ != Mode::Forward || clientOpened_;
        break;
      }
      case protocol::TypeKeepalive:
        control(protocol::TypeKeepaliveACK, sid, {}, from);
        break;
      default:
        break;
    }
    if (mode_ == Mode::Forward && relay_.known && clientOpened_) videoOpen_ = true;
    paired_ = relay_.known && client_.known;
  }

  const Mode mode_;
  const std::uint16_t groundPort_;
  const std::uint16_t mavlinkPort_;
  Sock sock_;
  // What one read batch passes on (at most one per datagram read).
  std::array<mmsghdr, 32> outMsgs_{};
  std::array<iovec, 32> outIov_{};
  std::array<sockaddr_in, 32> outTo_{};
  std::size_t outN_ = 0;
  Side relay_, client_;
  bool clientOpened_ = false;
  std::uint32_t sid_ = 0;
  std::atomic<bool> videoOpen_{false};
  std::atomic<bool> paired_{false};
  std::atomic<std::uint16_t> clientPort_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> passed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quibo::bench
