#pragma once

// Real RTSP players for camera tests: ffprobe, ffmpeg decoding to nothing, and GStreamer's
// rtspsrc with avdec_h264. Each runs to its end on the calling thread (the server under test
// must run on another thread) and reports what it decoded, with its output for failure messages.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <string>

namespace quibo::testsupport {

struct PlayerRun {
  int exit_code = -1;  // -1: could not start, timed out or crashed
  int frames = 0;      // pictures decoded
  QByteArray out;
  QByteArray err;
  // The command's last lines, for a failure message.
  std::string Tail(int lines = 15) const;
};

// `ffprobe -rtsp_transport T -show_streams -of json URL`:
// the first video stream's fields, or an empty object.
QJsonObject FFprobeRTSPStream(const QString& url, const QString& transport, PlayerRun* run);

// `ffmpeg -rtsp_transport T -i URL -frames:v N -f null -`; frames is ffmpeg's own count.
PlayerRun FFmpegPlayRTSP(const QString& url, const QString& transport, int frames,
                         int timeout_ms = 60000);

// `ffmpeg -rtsp_transport tcp -i URL -frames:v 1 -update 1 PNG`; true when the file was written.
bool FFmpegSaveRTSPFrame(const QString& url, const QString& png, PlayerRun* run);

// `gst-launch-1.0 -v rtspsrc location=URL protocols=P ! rtph264depay ! h264parse ! avdec_h264 !
// fakesink silent=false`, interrupted (SIGINT, from sh) after seconds, so it stops the way a
// user's Ctrl-C does: rtspsrc tears the session down. exit_code is gst-launch's own; frames
// counts the buffers fakesink saw.
PlayerRun GstPlayRTSP(const QString& url, const QString& protocols, int seconds);

// True when gst-launch-1.0, sh and avdec_h264 (gstreamer1.0-libav) are all there.
bool HaveGstH264Player();

}  // namespace quibo::testsupport
