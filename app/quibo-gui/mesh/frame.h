#pragma once

// What one frame from the companion radio does: the node model, the frame and reading lines, and
// the two sensor queues. Free of widgets and of the window state, so the fuzz build links it with
// Qt Core alone; meshOnFrame (mesh.h) fills a context from the window state and calls it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/bounded_queue.h"
#include "base/clock.h"
#include "protocol/sensor.h"
#include "sensormesh/codec.h"
#include "sensormesh/model.h"

namespace quibo::gui {

// One line for the console, well-formed UTF-8; runLog: the run log file gets it too.
struct MeshLine {
  std::string time;  // "hh:mm:ss.mmm"
  std::string level;
  std::string source;
  std::string text;
  bool runLog = false;
  bool console = true;  // false: the run log only
};

// Everything the frame handler reads and writes. The flags are read when a line is written, on
// the link's reader, without a lock; null flags read as false.
struct MeshFrameContext {
  sensormesh::Model* model = nullptr;  // none before the model is made
  BoundedQueue<protocol::SensorObservation>* obs = nullptr;
  BoundedQueue<protocol::LocationReport>* loc = nullptr;
  const Clock* clock = nullptr;                   // null: SystemClock()
  std::atomic<std::int64_t>* lastFrame = nullptr;  // wall nanoseconds of the newest frame
  std::function<void(const MeshLine&)> line;
  const std::atomic<bool>* forwarding = nullptr;  // a mesh-only session runs
  const std::atomic<bool>* relayLive = nullptr;   // the relay is "connecting" or "relaying"
  const std::atomic<bool>* relayProxy = nullptr;  // ... in role "proxy"
  const std::atomic<bool>* cloudUp = nullptr;     // the session's relay-server link is up
  std::atomic<int>* contacts = nullptr;  // contact records since the list began (null: none kept)
};

// The per-frame handler; never waits for another thread.
void meshHandleFrame(MeshFrameContext& c, const sensormesh::Frame& f);
// A queued item has a session that forwards it: a mesh-only session, or the drone-side relay.
bool meshUploading(const MeshFrameContext& c);
// The drone-side relay reads the queues (the relay is live in role "proxy").
bool meshViaDroneRelay(const MeshFrameContext& c);

// The console lines of readings, uploads and positions.
std::string formatTelemetryValues(const std::string& name, const protocol::SensorObservation& o);
void logTelemetryRead(MeshFrameContext& c, const std::string& nodeID,
                      const protocol::SensorObservation& o);
void logCloudUpload(MeshFrameContext& c, const std::string& nodeID, bool queued,
                    const protocol::SensorObservation& o);
void logLocationReport(MeshFrameContext& c, const std::string& nodeID, bool queued, double lat,
                       double lon);

// "hh:mm:ss.mmm" of a wall time in local time.
std::string meshClockText(std::int64_t wallNanos);
// The run log's form of a line: "%s %-5s %-8s %s" of time, level, source and text.
std::string meshRunLogText(const MeshLine& l);

}  // namespace quibo::gui
