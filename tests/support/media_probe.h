#pragma once

// Reading back what the relay's recorder and detection grabber produced: the video packets of an
// MP4 file and the width of a JPEG (both by ffprobe), and the relay's recording (type 35) and
// detection status (type 55) payloads.

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace quibo::testsupport {

// The test clip with a keyframe every 10 frames (0.4 s), seconds long; empty with *error set
// when it cannot be made.
QString KeyframeClip(int seconds, QString* error = nullptr);

struct VideoPackets {
  std::vector<long long> pts;  // of the first video stream, in file order
  bool first_key = false;      // the first packet is a keyframe
  std::string error;           // ffprobe's complaint; empty when it read the file
};
VideoPackets ProbeVideoPackets(const QString& file);

// Empty when the recording holds at least min_frames video frames starting at a keyframe, pts
// rising, and its decoded frames are one unbroken run of the clip's frames (none missing or
// damaged). Else why not.
std::string CheckWholeRecording(const QString& file, const QString& clip, std::size_t min_frames);

// The width of a JPEG image; -1 when ffprobe cannot read it.
int JPEGWidth(const Bytes& jpeg);

struct RecordingStatusMsg {
  int status = -1;
  std::string name, reason;
};
RecordingStatusMsg ParseRecordingStatusMsg(const Bytes& payload);

struct DetectionStatusMsg {
  int reason = -1;
  std::uint32_t frames = 0;
  std::int64_t last = 0;
};
DetectionStatusMsg ParseDetectionStatusMsg(const Bytes& payload);

// The JPEG of a detection frame body (u32 length, JSON header, JPEG); empty when malformed.
Bytes DetectionFrameJPEG(const Bytes& body);
// Its JSON header text; empty when malformed.
std::string DetectionFrameHeader(const Bytes& body);

}  // namespace quibo::testsupport
