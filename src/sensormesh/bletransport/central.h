#pragma once

// What the BLE transport needs of a Bluetooth LE central, as a small interface: the program
// uses the QtBluetooth one (NewQtCentral), tests a fake. Every call completes asynchronously
// through its callback, on the thread that owns the central.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace quibo::bletransport {

// The Nordic UART service and its two characteristics, in the form the central reports them.
inline constexpr const char* serviceUUIDText = "6E400001-B5A3-F393-E0A9-E50E24DCCA9E";
inline constexpr const char* writeUUIDText = "6E400002-B5A3-F393-E0A9-E50E24DCCA9E";   // host to radio
inline constexpr const char* notifyUUIDText = "6E400003-B5A3-F393-E0A9-E50E24DCCA9E";  // radio to host

struct Advertisement {
  std::string ID;  // address as "AA:BB:CC:DD:EE:FF"
  std::string Name;
  std::int16_t RSSI = 0;
  std::vector<std::string> ServiceUUIDs;  // upper-case standard text form
};

class BleCentral {
 public:
  virtual ~BleCentral() = default;

  // Enables the default adapter.
  virtual Result<void> Enable() = 0;

  // Scans until StopScan; onAdvert for every advertisement; onEnd once when the scan ends
  // (after StopScan, or with the scan's error).
  virtual void StartScan(std::function<void(const Advertisement&)> onAdvert,
                         std::function<void(Result<void>)> onEnd) = 0;
  virtual void StopScan() = 0;

  // Connection changes reported by the operating system (true: connected).
  virtual void SetConnectionHandler(std::function<void(bool connected)> fn) = 0;
  virtual void Connect(const std::string& addr, std::function<void(Result<void>)> done) = 0;
  // Finds the service; an error when it is missing.
  virtual void DiscoverService(const std::string& uuid, std::function<void(Result<void>)> done) = 0;
  // The UUIDs, among those asked for, that the service has.
  virtual void DiscoverCharacteristics(const std::vector<std::string>& uuids,
                                       std::function<void(Result<std::vector<std::string>>)> done) = 0;
  // Enables notifications; onNotify gets each notification's bytes.
  virtual void Subscribe(const std::string& uuid, std::function<void(Bytes)> onNotify,
                         std::function<void(Result<void>)> done) = 0;
  // One GATT write with response.
  virtual void Write(const std::string& uuid, const Bytes& data, std::function<void(Result<void>)> done) = 0;
  virtual void Disconnect() = 0;
};

// The central over QtBluetooth, living on the calling thread.
std::unique_ptr<BleCentral> NewQtCentral();

}  // namespace quibo::bletransport
