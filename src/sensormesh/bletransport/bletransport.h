#pragma once

// The companion radio over Bluetooth LE (Nordic UART service): scanning for radios and a
// self-healing link that runs the transport-neutral mesh link over GATT.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/scope.h"
#include "sensormesh/bletransport/central.h"
#include "sensormesh/link.h"
#include "sensormesh/model.h"

namespace quibo::bletransport {

inline constexpr const char* serviceUUID = serviceUUIDText;
inline constexpr const char* writeUUID = writeUUIDText;
inline constexpr const char* notifyUUID = notifyUUIDText;

inline constexpr std::chrono::seconds bleReconnectBackoff{2};
inline constexpr std::chrono::seconds bleWatchdogTick{2};
inline constexpr std::chrono::seconds bleQuietWarning{8};
inline constexpr std::chrono::seconds bleLivenessFloor{15};

struct GatewayPeer {
  std::string Name;
  std::int16_t RSSI = 0;
  std::string ID;    // "AA:BB:CC:DD:EE:FF"
  std::string addr;  // what the central connects to
};

// Three poll intervals when that exceeds 15 s, else 15 s.
std::chrono::nanoseconds BLELivenessTimeout();

// A command as written over GATT: a '<' frame loses its 3-byte header, anything else (a text
// command line) is written whole.
Bytes bleFramePayload(const Bytes& cmd);

// Enables an adapter at most once; every call returns the first outcome.
class AdapterEnabler {
 public:
  Result<void> Enable(BleCentral& central);

 private:
  std::mutex mu_;
  bool done_ = false;
  std::optional<Error> err_;
};
// The process's one.
AdapterEnabler& processAdapter();

using FrameCallback = std::function<void(const sensormesh::Frame&)>;

// What a BLE run stands on; the program's defaults come from RunBLE / ScanBLE.
struct BleEnv {
  BleCentral* Central = nullptr;
  sensormesh::LinkLoop* Loop = nullptr;
  const Clock* Clk = &SystemClock();
  AdapterEnabler* Adapter = &processAdapter();
  BoundedQueue<Bytes>* Queue = nullptr;  // outbound() when null
  std::optional<bool> HostDrive;
};

// The state machine of RunBLE on its thread: connections until Stop, each failure logged and
// followed by a new connection 2 s later. onEnd runs once with the last connection's result.
class BleSession {
 public:
  BleSession(BleEnv env, GatewayPeer peer, sensormesh::Model& m, FrameCallback onFrame,
             std::function<void(Result<void>)> onEnd);
  ~BleSession();
  void Start();
  // From the session's thread.
  void Stop();

  // Frames received in the current connection.
  std::uint64_t Frames() const { return frames_.load(); }

  struct conn;

 private:
  void connectOnce();
  void connectionEnded(Result<void> r);
  void finish(Result<void> r);

  BleEnv env_;
  GatewayPeer peer_;
  sensormesh::Model& m_;
  FrameCallback onFrame_;
  std::function<void(Result<void>)> onEnd_;
  bool stopped_ = false;
  bool ended_ = false;
  sensormesh::LinkLoop::TimerID backoff_ = 0;
  std::shared_ptr<conn> conn_;
  Result<void> lastResult_;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::int64_t> lastFrame_{0};
};

// Collects radios advertising the service for d, each once (first name and RSSI stand).
void scanBLE(BleEnv env, std::chrono::nanoseconds d,
             std::function<void(Result<std::vector<GatewayPeer>>)> done);

// Blocking forms on the calling thread with its own event loop and the QtBluetooth central.
Result<std::vector<GatewayPeer>> ScanBLE(std::chrono::nanoseconds d);
Result<void> RunBLE(const GatewayPeer& peer, sensormesh::Model& m, FrameCallback onFrame, ScopePtr stop);
// The same over a given central, which must outlive the call.
Result<std::vector<GatewayPeer>> ScanBLE(BleCentral& central, std::chrono::nanoseconds d);
Result<void> RunBLE(BleCentral& central, const GatewayPeer& peer, sensormesh::Model& m, FrameCallback onFrame,
                    ScopePtr stop);

}  // namespace quibo::bletransport
