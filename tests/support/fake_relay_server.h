#pragma once

#include "support/server_thread.h"

// A fake relay server for engine tests: a UDP control socket on 127.0.0.1 that records every
// datagram, reads its envelope header with its own code and answers by script.
//
// The server runs on a thread of its own with its own event loop, so the code under test keeps
// the test thread's loop. Every public method may be called from any thread; the rules run on the
// server's thread and must not block.

#include <QHostAddress>
#include <QtGlobal>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "base/bytes.h"

class QObject;
class QThread;
class QUdpSocket;

namespace quibo::testsupport {

inline constexpr std::size_t kFakeHeaderSize = 9;

// One envelope header as the fake reads it. valid: at least 9 bytes, "QB" and version 2; the
// other fields are read only when valid.
struct FakeHeader {
  bool valid = false;
  std::uint8_t type = 0;
  std::uint32_t session_id = 0;
  std::uint8_t tunnel_id = 0;
  Bytes payload;
};

// A datagram the server received, in arrival order.
struct FakeDatagram {
  Bytes bytes;
  QHostAddress sender;
  quint16 sender_port = 0;
  FakeHeader header;
};

// Reads the 9-byte header: "QB", version 2, type, 32-bit big-endian session id, tunnel id.
FakeHeader ParseFakeHeader(ByteView datagram);

// A header followed by the payload, written the same way.
Bytes BuildFakeEnvelope(std::uint8_t type, std::uint32_t session_id, std::uint8_t tunnel_id,
                        ByteView payload = {});

class FakeRelayServer {
 public:
  // The datagrams to send back to the sender of `in`, in order; empty for none.
  using ReplyRule = std::function<std::vector<Bytes>(const FakeDatagram& in)>;
  // True: the datagram is lost on its way to the server (not recorded, not answered).
  using DropRule = std::function<bool(const FakeDatagram& in)>;
  // Milliseconds to hold back one outgoing datagram; differing delays reorder them.
  using DelayRule = std::function<int(const Bytes& out)>;

  // Binds 127.0.0.1 on a free port and starts the server thread.
  FakeRelayServer();
  ~FakeRelayServer();
  FakeRelayServer(const FakeRelayServer&) = delete;
  FakeRelayServer& operator=(const FakeRelayServer&) = delete;

  // Closes the socket, drops pending delayed sends and ends the thread. Idempotent; not from a
  // rule.
  void Stop();

  quint16 Port() const { return port_; }
  QHostAddress Address() const { return QHostAddress(QHostAddress::LocalHost); }

  // Received (not dropped) datagrams.
  std::vector<FakeDatagram> Datagrams() const;
  std::size_t Count() const;
  // Datagrams lost by DropNext or the drop rule.
  std::vector<FakeDatagram> Dropped() const;
  // Datagrams the server actually sent (replies, Reply, SendTo), after drops and delays.
  std::size_t SentCount() const;
  // Forgets received and dropped datagrams and the sent count (rules and settings stay).
  void Clear();

  // Waits until at least n datagrams were received, running the calling thread's event loop
  // meanwhile so that code under test on that thread keeps going. False on time-out.
  bool WaitForCount(std::size_t n, int timeout_ms = 5000) const;
  // Same for any condition on the received datagrams.
  bool WaitFor(const std::function<bool(const std::vector<FakeDatagram>&)>& pred,
               int timeout_ms = 5000) const;

  void SetReplyRule(ReplyRule rule);
  void SetDropRule(DropRule rule);
  // The next n received datagrams are lost.
  void DropNext(std::size_t n);
  // The next n outgoing datagrams are lost.
  void DropNextReplies(std::size_t n);
  // While silent, datagrams are still recorded but nothing is sent: no rule is asked and
  // Reply/SendTo send nothing.
  void SetSilent(bool silent);
  void SetDelayRule(DelayRule rule);
  void SetReplyDelay(int ms);

  // Sends one datagram from the server's socket. False when silent or no socket.
  bool SendTo(const Bytes& bytes, const QHostAddress& host, quint16 port);
  // Sends to the sender of the last received datagram. False when there was none.
  bool Reply(const Bytes& bytes);

 private:
  void onReadable();                  // server thread
  bool send(Bytes bytes, QHostAddress host, quint16 port);  // server thread
  void write(const Bytes& bytes, const QHostAddress& host, quint16 port);  // server thread
  void runOnServer(const std::function<void()>& fn) const { server_thread_.Run(fn); }

  ServerThread server_thread_{"fake-relay-server"};
  QObject* ctx_ = server_thread_.Context();  // parent of the sockets and timers
  QUdpSocket* socket_ = nullptr;  // touched only on the server thread
  quint16 port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<FakeDatagram> received_;
  std::vector<FakeDatagram> dropped_;
  std::size_t sent_ = 0;
  bool have_last_ = false;
  QHostAddress last_host_;
  quint16 last_port_ = 0;
  ReplyRule reply_rule_;
  DropRule drop_rule_;
  DelayRule delay_rule_;
  std::size_t drop_next_ = 0;
  std::size_t drop_next_replies_ = 0;
  bool silent_ = false;
};

}  // namespace quibo::testsupport
