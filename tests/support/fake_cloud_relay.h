#pragma once

// A relay server behind the fake cloud: a FakeRelayServer in bridging mode (it ACKs a sound
// registration, pairs the drone side and the operator side of the session and passes their
// MAVLink) with video and RTSP (the operator's RTSP listener reaches the drone's camera; each
// ground-station connection gets a kind-4/kind-3 pairing of its own), whose address, session id and key the cloud model hands out as every
// deployment's connection info. fake-cloud runs one; the desktop program signed in against it
// can relay for real.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_cloud_model.h"
#include "support/fake_relay_server.h"

namespace quibo::testsupport {

struct FakeCloudRelayOptions {
  // The local address the relay listens on and the connection info names.
  std::string host = "127.0.0.1";
  std::uint32_t session_id = 0x51D0C0DE;
  // 16 bytes as hexadecimal: the program decodes it to the raw key.
  std::string key_hex = "6b1f0c2a9d3e4f50617283940a1b2c3d";
  // The drone's video: the n-th tunnel the drone side asks for is written on the operator's
  // machine to 127.0.0.1 on the n-th of these ports, later ones on the last. Tunnels asked for
  // during a ground station's RTSP session go to the ports its SETUP named. Empty: every tunnel
  // goes to the port the drone side asked for.
  std::vector<std::uint16_t> video_ports;
  // The program runs for days: it keeps no datagrams (only their counts) and only the newest
  // records of each kind (FakeRelayServer::LimitRecords). A test that reads the datagrams opts in.
  bool keep_datagrams = false;
  std::size_t record_limit = 1024;
  // Runs on the relay server's thread before any socket is made (FakeRelayServer's on_thread).
  std::function<void()> on_thread;
};

class FakeCloudRelay {
 public:
  explicit FakeCloudRelay(FakeCloudModel& model, FakeCloudRelayOptions opts = {});
  FakeCloudRelay(const FakeCloudRelay&) = delete;
  FakeCloudRelay& operator=(const FakeCloudRelay&) = delete;

  FakeRelayServer& Server() { return server_; }
  // "<host>:<udp port>", the connection info's server address.
  std::string Address() const;
  const FakeCloudRelayOptions& Options() const { return opts_; }

 private:
  FakeCloudRelayOptions opts_;
  FakeRelayServer server_;
};

}  // namespace quibo::testsupport
