#pragma once

// A MAVLink drone for tests: runs tests/peers/drone.mjs (node-mavlink) on 127.0.0.1, collects
// the events it reports and stops it when destroyed.
//
//   MavlinkDrone drone;
//   ASSERT_TRUE(drone.Start("127.0.0.1:14550")) << drone.Error();
//   // the relay sends to drone.HostPort(); the drone sends its heartbeats to 127.0.0.1:14550
//   drone.WaitFor([&] { return drone.GcsHeartbeatSeqs().size() >= 3; });
//
// The events are read by the event loop of the thread that called Start (Start and Stop belong
// to that thread); the accessors may be called from any thread.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "support/linux_peer.h"
#include "support/mavlink_peer.h"
#include "support/tools.h"

// Skips (off CI) or fails (in CI) a test when node or node-mavlink is missing.
#define QUIBO_REQUIRE_DRONE()                                                                \
  do {                                                                                 \
    QUIBO_REQUIRE_TOOL("node");                                                        \
    if (!::quibo::testsupport::HaveNodeMavlink()) {                                             \
      if (::quibo::testsupport::InCI()) FAIL() << "node-mavlink missing in CI";                  \
      GTEST_SKIP() << "node-mavlink not installed in tests/peers (run scripts/deps)"; \
    }                                                                                  \
  } while (0)

namespace quibo::testsupport {

// One line the drone printed. kind is its "event": "frame", "malformed", "heartbeat_sent",
// "ack_sent", "sent", "target" or "error".
struct DroneEvent {
  QString kind;
  QJsonObject json;
};

// A frame the drone received.
struct DroneFrame {
  QString from;  // host:port of the sender
  int version = 0;
  std::uint32_t msgid = 0;
  int len = 0;
  int seq = 0;
  int sysid = 0;
  int compid = 0;
  bool isSigned = false;
  std::optional<bool> crcOk;  // none when node-mavlink has no CRC extra for the message id
  int mavType = -1;           // heartbeats with a good checksum: the sender's MAV_TYPE
  int command = -1;           // COMMAND_LONG with a good checksum: the command
  Bytes bytes;
};

class MavlinkDrone {
 public:
  MavlinkDrone() = default;
  ~MavlinkDrone();
  MavlinkDrone(const MavlinkDrone&) = delete;
  MavlinkDrone& operator=(const MavlinkDrone&) = delete;

  // Starts the drone, sending to relay ("host:port", or "-" for no target until SetTarget), bound
  // to port (0: one chosen by the system), with a heartbeat every heartbeat_ms (0: none).
  // False with Error() set when it did not report ready within timeout_ms.
  bool Start(const QString& relay, std::uint16_t port = 0, int heartbeat_ms = 1000,
             int timeout_ms = 20000);
  // Closes the drone's stdin, which ends it, and kills it if it lingers.
  void Stop();

  std::uint16_t Port() const { return port_; }
  QString HostPort() const;  // 127.0.0.1:<port>
  QString Error() const { return error_; }
  QByteArray Stderr() const;

  // Commands; what they cause is reported as events. False when the drone is not running.
  bool Send(const QString& name, bool v1 = false);  // heartbeat, attitude, global_position_int,
                                                    // command_long or command_ack
  bool SendRaw(ByteView datagram);
  bool SetTarget(const QString& host_port);

  // Runs the calling thread's event loop until pred() holds; false on timeout.
  bool WaitFor(const std::function<bool()>& pred, int timeout_ms = 10000);
  // Waits until at least n events of the kind have arrived.
  bool WaitForCount(const QString& kind, int n, int timeout_ms = 10000);

  std::vector<DroneEvent> Events() const;
  std::vector<DroneEvent> Events(const QString& kind) const;
  int Count(const QString& kind) const;
  std::vector<DroneFrame> Frames() const;
  // Sequence numbers of the ground-station heartbeats (type 6, good checksum), in arrival order.
  std::vector<int> GcsHeartbeatSeqs() const;
  // Frames whose checksum did not match their message's CRC extra.
  int BadCrcCount() const;

 private:
  bool Command(const QByteArray& line);
  void Drain();

  std::unique_ptr<LinuxPeer> proc_;
  std::unique_ptr<QTimer> poll_;
  qint64 read_ = 0;  // of its output file
  std::atomic<std::uint16_t> port_{0};
  QString error_;

  mutable std::mutex mu_;
  QByteArray partial_;
  QByteArray stderr_;
  std::vector<DroneEvent> events_;
  std::vector<DroneFrame> frames_;
};

}  // namespace quibo::testsupport
