#pragma once

// A live RTSP camera for tests: runs tests/support/rtsp_camera.py (a GStreamer RTSP server with
// a small H.264 test picture) on 127.0.0.1 and stops it when destroyed.

#include <QString>
#include <cstdint>
#include <memory>

#include "support/linux_peer.h"

namespace quibo::testsupport {

struct RtspCameraOptions {
  std::uint16_t port = 0;  // 0: one chosen by the system
  QString auth = "none";   // "basic" or "digest": the media asks for user and pass
  QString user = "user";
  QString pass = "pass";
  QString path = "/test";
  int session_timeout = 0;  // seconds; 0: the server's default (60)
  // The stream's control name; empty: GStreamer's default "stream=0" (a puller that asks for
  // "<path>/streamid=0" needs "streamid=0").
  QString control;
};

class RtspCamera {
 public:
  RtspCamera() = default;
  ~RtspCamera();
  RtspCamera(const RtspCamera&) = delete;
  RtspCamera& operator=(const RtspCamera&) = delete;

  // Starts the camera (port 0: one chosen by the system) and waits until it accepts clients.
  // False with Error() set when it could not start within timeout_ms.
  bool Start(std::uint16_t port = 0, int timeout_ms = 20000);
  // The same with the mount path (default "/test") and the stream's control name (GStreamer's
  // default "stream=0"; a puller that asks for "<path>/streamid=0" needs "streamid=0").
  bool Start(std::uint16_t port, int timeout_ms, const QString& path, const QString& control);
  bool Start(const RtspCameraOptions& opts, int timeout_ms = 20000);
  void Stop();

  QString Url() const { return url_; }          // rtsp://127.0.0.1:<port><path>
  QString HostPort() const;                     // 127.0.0.1:<port>
  std::uint16_t Port() const { return port_; }
  QString Error() const { return error_; }

  // A Python interpreter that has the GStreamer bindings, or empty.
  static QString Python();

 private:
  std::unique_ptr<LinuxPeer> proc_;
  QString url_;
  std::uint16_t port_ = 0;
  QString error_;
};

}  // namespace quibo::testsupport
