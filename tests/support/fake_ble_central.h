#pragma once

// A scriptable Bluetooth LE central for the BLE transport's tests and the mesh screens: it
// answers every call at once (on the caller's thread) with the scripted results and records
// what was written. Advertise, Notify and DropConnection play the radio's and the OS's part.

#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sensormesh/bletransport/central.h"

namespace quibo::testsupport {

class FakeBleCentral final : public bletransport::BleCentral {
 public:
  // Scripted outcomes.
  std::optional<Error> enableErr, scanErr, serviceErr, charsErr, subscribeErr, writeErr;
  std::deque<std::optional<Error>> connectResults;  // one per Connect; success once empty
  bool throwOnConnect = false;
  std::vector<std::string> characteristics{bletransport::writeUUIDText, bletransport::notifyUUIDText};

  // What happened.
  int enables = 0, connects = 0, disconnects = 0, scans = 0;
  std::vector<std::string> connectedTo;
  std::vector<Bytes> writes;
  bool subscribed = false;

  Result<void> Enable() override {
    ++enables;
    if (enableErr) return *enableErr;
    return {};
  }
  void StartScan(std::function<void(const bletransport::Advertisement&)> onAdvert,
                 std::function<void(Result<void>)> onEnd) override {
    ++scans;
    onAdvert_ = std::move(onAdvert);
    onScanEnd_ = std::move(onEnd);
  }
  void StopScan() override {
    onAdvert_ = nullptr;
    if (auto end = std::exchange(onScanEnd_, nullptr)) {
      if (scanErr) end(*scanErr);
      else end({});
    }
  }
  void SetConnectionHandler(std::function<void(bool)> fn) override { onConn_ = std::move(fn); }
  void Connect(const std::string& addr, std::function<void(Result<void>)> done) override {
    ++connects;
    connectedTo.push_back(addr);
    if (throwOnConnect) throw std::runtime_error("org.bluez.Error.AuthenticationFailed");
    std::optional<Error> r;
    if (!connectResults.empty()) {
      r = connectResults.front();
      connectResults.pop_front();
    }
    if (r) return done(*r);
    done({});
  }
  void DiscoverService(const std::string&, std::function<void(Result<void>)> done) override {
    if (serviceErr) return done(*serviceErr);
    done({});
  }
  void DiscoverCharacteristics(const std::vector<std::string>& uuids,
                               std::function<void(Result<std::vector<std::string>>)> done) override {
    if (charsErr) return done(*charsErr);
    std::vector<std::string> found;
    for (const auto& u : uuids)
      for (const auto& c : characteristics)
        if (u == c) found.push_back(u);
    done(found);
  }
  void Subscribe(const std::string&, std::function<void(Bytes)> onNotify, std::function<void(Result<void>)> done) override {
    if (subscribeErr) return done(*subscribeErr);
    onNotify_ = std::move(onNotify);
    subscribed = true;
    done({});
  }
  void Write(const std::string&, const Bytes& data, std::function<void(Result<void>)> done) override {
    if (writeErr) return done(*writeErr);
    writes.push_back(data);
    done({});
  }
  void Disconnect() override {
    ++disconnects;
    subscribed = false;
    onNotify_ = nullptr;
  }

  // The radio advertising during a scan.
  void Advertise(const bletransport::Advertisement& a) {
    if (onAdvert_) onAdvert_(a);
  }
  // One notification from the radio.
  void Notify(const Bytes& payload) {
    if (onNotify_) onNotify_(payload);
  }
  // The OS reporting the link gone.
  void DropConnection() {
    if (onConn_) onConn_(false);
  }

 private:
  std::function<void(const bletransport::Advertisement&)> onAdvert_;
  std::function<void(Result<void>)> onScanEnd_;
  std::function<void(bool)> onConn_;
  std::function<void(Bytes)> onNotify_;
};

}  // namespace quibo::testsupport
