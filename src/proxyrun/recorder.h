#pragma once

// MP4 recording on the relay server's request: ffmpeg copies the drone's video, read as a
// loopback RTP copy described by a temporary SDP file, into a fragmented MP4 file per recording.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <string>

#include "proxyrun/ffmpeg_tool.h"

class QObject;
class QProcess;
class QUdpSocket;

namespace quibo::proxyrun {

inline constexpr const char* kRecordingDisabledReason = "recording disabled (-no-recording flag set)";

// ffmpeg's arguments for one recording (after the program's path). -n: never ask to overwrite;
// -localaddr: receive the copy on loopback only; -flush_packets 1: each fragment reaches the
// file when it is complete (ffmpeg 5.1 otherwise holds them until it ends, and a kill loses
// them all).
QStringList recordingFFmpegArgs(const QString& sdpPath, const QString& file);

// The file for a recording started at wallNanos (local time) under day: "<stamp>.mp4", or
// "<stamp>-1.mp4", "-2", ... while that name exists.
QString recordingFileName(const QString& dayDir, const QString& stamp);

// The recorder's state in one connection generation. Everything lives on the engine thread.
struct RecorderState {
  RecorderState();
  ~RecorderState();

  std::unique_ptr<QProcess> cmd;   // the latest ffmpeg; kept after it ended until the next start
  std::uint64_t run = 0;           // counts launches; a stop's timers act only on their own run
  bool stdinOpen = false;          // ffmpeg's standard input is still ours to write
  std::string file;                // full path of the latest recording; never cleared
  bool started = false;            // ffmpeg runs (or is being launched) for a recording
  bool announced = false;          // ffmpeg has started and the server heard "active"
  bool stopping = false;           // a stop was asked and ffmpeg has not ended yet
  std::unique_ptr<QUdpSocket> conn;  // the RTP copy's socket while a recording runs
  QString sdpPath;                 // the SDP of the running recording
  std::unique_ptr<QObject> timers;  // context of the stop's timers
};

}  // namespace quibo::proxyrun
