#pragma once

// The test camera's RTSP/1.0 server: one client at a time; once it has sent PLAY, every NAL unit
// handed to SendNAL goes to it as RTP over UDP or interleaved on the RTSP connection, whichever
// its SETUP asked for. It lives on the event loop of the thread that makes it, the same thread
// that calls SendNAL.

#include <QAbstractSocket>
#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "base/scope.h"
#include "simulator/rtp_packetize.h"

class QTcpServer;

namespace quibo::simulator {

// Unsent interleaved bytes past which a client that stops reading loses NAL units.
inline constexpr std::int64_t maxInterleavedBacklog = 4 * 1024 * 1024;

struct RTSPServerTiming {
  // Pause before accepting again after a transient accept failure (out of descriptors).
  std::chrono::milliseconds acceptRetry{1000};
};

struct RTSPServerStatus {
  std::uint64_t clients = 0;             // connections accepted
  std::uint64_t nalsSent = 0;            // units that went to a playing client
  std::uint64_t packetsSent = 0;
  std::uint64_t backlogDrops = 0;        // units dropped for a client that stopped reading
  std::uint64_t interleavedSkipped = 0;  // "$" frames the clients sent, skipped
  std::uint64_t acceptRetries = 0;
};

class clientSession;

class RTSPServer {
 public:
  ~RTSPServer();
  RTSPServer(const RTSPServer&) = delete;
  RTSPServer& operator=(const RTSPServer&) = delete;

  // The bound address, "127.0.0.1:6554".
  std::string Addr() const { return addr_; }

  // Starts serving on the calling thread's event loop until scope ends; returns at once.
  // onFatal is called once when the listener fails for good (an accept error other than running
  // out of descriptors); the server then accepts no more.
  void Start(const ScopePtr& scope, std::function<void(const Error&)> onFatal = {});

  // Sends the unit (without start code) to the current client if it plays.
  void SendNAL(ByteView nal, std::uint64_t ptsMicros);

  RTSPServerStatus Status() const;
  // The listening socket, for tests that simulate accept failures.
  QTcpServer* Listener() const { return listener_.get(); }

 private:
  friend Result<std::unique_ptr<RTSPServer>> NewRTSPServer(const std::string&, RTSPServerTiming);
  friend class clientSession;
  RTSPServer() = default;
  void onAccept();
  void onAcceptError(QAbstractSocket::SocketError e);
  void sessionEnded(clientSession* s);

  std::unique_ptr<QTcpServer> listener_;
  std::string addr_;
  RTSPServerTiming timing_;
  ScopePtr scope_;
  std::function<void(const Error&)> onFatal_;
  std::unique_ptr<clientSession> client_;
  std::vector<std::unique_ptr<clientSession>> ended_;  // deleted on the next loop turn
  RTPPackets packets_;
  std::vector<std::uint8_t> interleaved_;
  RTSPServerStatus status_;
  std::uint64_t skippedByEnded_ = 0;
};

// Listens on TCP at listenAddr ("host:port", port 0 for any); "rtsp listen %s: %w" on failure.
Result<std::unique_ptr<RTSPServer>> NewRTSPServer(const std::string& listenAddr,
                                                  RTSPServerTiming timing = {});

}  // namespace quibo::simulator
