#pragma once

// What the recorder and the detection grabber share about the external ffmpeg program: finding
// it, the temporary SDP file that describes the loopback RTP copy it reads, and the options
// tests change (program lookup, loopback ports, stop timing, upload time-out).

#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quibo::proxyrun {

// Loopback UDP ports on which ffmpeg receives the copies of the drone's RTP (RTCP on port + 1).
inline constexpr int recordingRTPPort = 15000;
inline constexpr int detectionGrabPort = 15002;

// Where the ffmpeg project offers its builds; part of the install hint.
inline constexpr const char* kFFmpegInstallHint =
    "winget install ffmpeg (or download from https://ffmpeg.org/download.html)";

// Looks a program name up on the executable search path; a path, or an error.
using ProgramLookup = std::function<Result<QString>(const QString& name)>;

// QStandardPaths::findExecutable (which also tries PATHEXT's extensions on Windows).
Result<QString> defaultLookPath(const QString& name);
// ffmpeg through lookup, else the first fallback folder holding an executable "ffmpeg".
Result<QString> resolveFFmpegIn(const ProgramLookup& lookup, const std::vector<QString>& fallbacks);

// A new file "quibo-<part>-XXXXXX.sdp" in the temporary folder holding text; its path. A file
// that could not be written whole is removed.
Result<QString> writeTempSDP(const QString& part, const std::string& text);

// The seven-line SDP of a loopback H.264/H.265 RTP stream on port with that payload type.
std::string loopbackSDP(const std::string& session, int port, int payloadType,
                        const std::string& codec);

// The engine's use of ffmpeg; the defaults serve the program, tests replace them.
struct MediaOptions {
  ProgramLookup lookup;  // empty: defaultLookPath
  int recordingPort = recordingRTPPort;
  int detectionPort = detectionGrabPort;
  // Stop of a recording: "q", then after keyGap "y\n" and the pipe closed; a polite terminate
  // termAfter after the pipe closed, a kill killAfter after that.
  std::chrono::milliseconds keyGap{100};
  std::chrono::milliseconds termAfter{1000};
  std::chrono::milliseconds killAfter{2000};
  // Detection: the whole upload of one frame, from request to the end of the answer.
  std::chrono::milliseconds uploadTimeout{3000};
  // Detection periods.
  std::chrono::milliseconds stallTick{2000};
  std::chrono::milliseconds healthEvery{5000};
  std::chrono::milliseconds statsEvery{30000};
  // Scales the respawn delays (500 ms ... 5 s) for tests; 1 in the program.
  double respawnScale = 1.0;
};

}  // namespace quibo::proxyrun
