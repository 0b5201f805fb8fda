#pragma once

// A scripted RTSP camera for scenarios that need the awkward habits of real cameras, which
// GStreamer's server cannot be made to show: it keeps its session across connections, and can
// answer the first PLAY with 500, write its replies in pieces of 1-17 bytes, announce a short
// session time-out and expire the session when no request renews it, or close its connection
// after answering TEARDOWN. PLAY streams the test clip with ffmpeg to the SETUP's client_port.
// Runs on the calling thread's event loop (the waits of tools.h and ffmpeg_peer.h run it).

#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtGlobal>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "support/ffmpeg_peer.h"

namespace quibo::testsupport {

struct ScriptedCameraOptions {
  bool fail_first_play = false;       // the first PLAY gets 500 Internal Server Error
  bool pieces = false;                // every reply is written in pieces of 1-17 bytes
  int session_timeout = 0;            // seconds; >0: announced, and the session expires
  bool close_after_teardown = false;  // the connection closes once TEARDOWN is answered
  bool stream = true;                 // PLAY streams the clip to the SETUP's client_port
  int clip_seconds = 6;               // the clip's length (it is streamed once per PLAY)
};

class ScriptedCamera {
 public:
  ScriptedCamera() = default;
  ~ScriptedCamera();
  ScriptedCamera(const ScriptedCamera&) = delete;
  ScriptedCamera& operator=(const ScriptedCamera&) = delete;

  // Makes the clip and listens on 127.0.0.1 at a port the system picks; false with *err set.
  bool Start(const ScriptedCameraOptions& opts, QString* err);
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(server_.serverPort()); }

  int connections() const { return static_cast<int>(conns_.size()); }
  int requests() const { return requests_; }
  int plays() const { return plays_; }
  int teardowns() const { return teardowns_; }
  // Requests other than SETUP, PLAY and TEARDOWN that named the current session.
  int keepalives() const { return keepalives_; }
  int expiries() const { return expiries_; }  // sessions that timed out
  bool streaming() const;
  // The first lines of the last requests and what the sender said, for failure messages.
  std::string Tail() const;

 private:
  struct Conn {
    std::unique_ptr<QTcpSocket> sock;
    std::string in;
    std::deque<std::string> out;  // pieces still to write
    std::unique_ptr<QTimer> pacer;
    bool closing = false;
    int number = 0;  // 1 for the first connection
  };
  void accept(QTcpSocket* s);
  void readFrom(Conn& c);
  void reply(Conn& c, const std::string& text);
  void writeNextPiece(Conn& c);
  std::string answer(const std::string& req, bool* close);
  void touchSession();
  void startSender();
  void stopSender();

  ScriptedCameraOptions opts_;
  QTcpServer server_;
  std::vector<std::unique_ptr<Conn>> conns_;
  QString clip_, sdp_;
  quint16 rtpPort_ = 0;  // the SETUP's client_port
  int sessionNo_ = 0;    // sessions set up so far; the current one's id ends in it
  bool active_ = false;  // set up and not torn down
  bool expired_ = false;
  QTimer expiry_;
  int requests_ = 0, plays_ = 0, teardowns_ = 0, keepalives_ = 0, expiries_ = 0;
  std::size_t piece_ = 0;
  std::deque<std::string> lastLines_;
  std::unique_ptr<FFmpegRTPSender> sender_;
  QString senderErr_;
};

}  // namespace quibo::testsupport
