#pragma once

// The companion radio over USB serial: opening a port, discovery of the port a radio answers
// on, and the serial link.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/scope.h"
#include "sensormesh/codec.h"
#include "sensormesh/model.h"

class QSerialPort;

namespace quibo::sensormesh {

inline constexpr ErrorSentinel ErrPortPermission{"sensormesh: permission denied"};
inline constexpr ErrorSentinel ErrPortOpen{"sensormesh: open failed"};
inline constexpr ErrorSentinel ErrPortIO{"sensormesh: serial I/O failed"};
inline constexpr ErrorSentinel ErrLinkStopped{"sensormesh: link stopped"};

// Opens a port at baud, 8N1, no flow control, then raises DTR and RTS (failures there are
// ignored: a pseudo-terminal refuses them). A permission error carries ErrPortPermission.
Result<std::unique_ptr<QSerialPort>> OpenSerialPort(const std::string& port, int baud);

bool isPermissionDenied(const Error& err);

enum ScanOutcome { ScanFound = 0, ScanNoPorts = 1, ScanPermissionDenied = 2, ScanNoResponse = 3, ScanOpenFailed = 4 };

struct GatewayScan {
  ScanOutcome Outcome = ScanNoPorts;
  std::string Port;
  std::optional<Error> Err;
};

struct portProbe {
  std::string port;
  bool opened = false;
  bool permissionDenied = false;
  bool responded = false;
  std::optional<Error> openErr;
};

struct ScanConfig {
  int Baud = 115200;
  std::chrono::milliseconds Window{1500};      // how long a probed port has to answer
  std::chrono::milliseconds ReadTimeout{200};  // per read
  // How long a port may take to open before the scan gives up on it and goes on (on top of
  // the answer window, in real time).
  std::chrono::milliseconds OpenLimit{5000};
  const Clock* Clk = &SystemClock();
  // The machine's serial port names (QSerialPortInfo by default; it lists no pseudo-terminal).
  std::function<Result<std::vector<std::string>>()> ListPorts;
  // Opens one port (OpenSerialPort by default).
  std::function<Result<std::unique_ptr<QSerialPort>>(const std::string& port, int baud)> Open;
};

GatewayScan ScanForGateway(int baud);
GatewayScan scanForGateway(const ScanConfig& cfg);
std::string DetectGatewayPort(int baud);

bool looksLikeSerialDevice(const std::string& name);
// The name a port is listed, opened and shown by: Qt's bare port name ("ttyACM0",
// "cu.usbmodem1101") is not one the user knows, so on systems with device paths it is the system
// location ("/dev/ttyACM0"); Windows keeps "COM3" (its system location is "\\\\.\\COM3").
std::string serialPortLocation(const std::string& portName, const std::string& systemLocation);
portProbe probePort(const std::string& port, const ScanConfig& cfg);
GatewayScan classifyScan(const std::vector<portProbe>& probes);

std::string GatewayScanMessage(const GatewayScan& scan);
std::string gatewayScanMessage(const GatewayScan& scan, const std::string& system);

using FrameCallback = std::function<void(const Frame&)>;

struct SerialLinkOptions {
  const Clock* Clk = &SystemClock();
  BoundedQueue<Bytes>* Queue = nullptr;  // outbound() when null
  std::optional<bool> HostDrive;         // the environment when unset
  // Opens the port (OpenSerialPort by default).
  std::function<Result<std::unique_ptr<QSerialPort>>(const std::string& port, int baud)> Open;
};

// Opens the port and runs the link on the calling thread (its own event loop) until the port
// fails, a write fails or stop is cancelled (from any thread). Always ends with an error: the
// open error, the I/O error that ended the link, or ErrLinkStopped.
Error RunSerialStop(const std::string& port, int baud, Model& m, FrameCallback onFrame,
                    ScopePtr stop, SerialLinkOptions opts = {});
inline Error runSerialStop(const std::string& port, int baud, Model& m, FrameCallback onFrame,
                           ScopePtr stop, SerialLinkOptions opts = {}) {
  return RunSerialStop(port, baud, m, std::move(onFrame), std::move(stop), std::move(opts));
}

}  // namespace quibo::sensormesh
