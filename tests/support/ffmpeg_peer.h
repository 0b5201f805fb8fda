#pragma once

// ffmpeg as a real video peer: a test clip, an RTP sender that streams it at its own pace, and an
// RTP decoder that writes the md5 of every decoded frame, so that a run can be scored by how many
// frames came out exactly as the source has them.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/linux_peer.h"

namespace quibo::testsupport {

// How the test clip is encoded: testsrc through libx264, baseline profile, no B-frames, yuv420p,
// a keyframe every `gop` frames, in MPEG-TS (so SPS/PPS travel in-band before every keyframe).
struct ClipSpec {
  int width = 320;
  int height = 240;
  int fps = 25;
  int seconds = 6;
  int gop = 25;
  QString cache_dir;  // empty: QDir::tempPath() + "/quibo-test-clips"

  int Frames() const { return fps * seconds; }
};

// The clip for spec, made once and cached in spec.cache_dir under a name holding the encoding
// parameters. Safe when several processes ask at once (each encodes to a name of its own, then
// renames over the final name). Empty with *error set when ffmpeg is missing or fails.
QString TestClipPath(const ClipSpec& spec, QString* error = nullptr);
QString TestClipPath(QString* error = nullptr);

// The md5 of each decoded frame of a media file (`ffmpeg -i f -f framemd5 -`), in order. Empty
// with *error set on failure.
std::vector<std::string> SourceFrameMD5s(const QString& media, QString* error = nullptr);
// The hash column of framemd5 text, in order; comment lines, blank lines and rows whose last
// column is not a 32-digit hex digest (e.g. a row still being written) are skipped.
std::vector<std::string> ParseFrameMD5(const QByteArray& text);

struct FrameCompleteness {
  std::size_t source_frames = 0;
  std::size_t decoded_frames = 0;
  // Decoded frames whose md5 is one of the source frames'; each source frame matches at most one
  // decoded frame, so a repeated frame does not count twice.
  std::size_t intact_frames = 0;
  double ratio() const;  // intact / source; 0 when there are no source frames
};
FrameCompleteness CompareFrames(const std::vector<std::string>& source,
                                const std::vector<std::string>& decoded);

// The SDP ffmpeg writes for streaming clip as RTP (it sends one frame to a socket of its own to
// get it). A receiver can be started with it before the sender runs. Empty with *error set on
// failure.
QString ClipSdp(const QString& clip, int payload_type = 96, QString* error = nullptr);

// The SDP for a receiver on 127.0.0.1:port: the video media port becomes port, the connection
// address 127.0.0.1, and any a=rtcp line goes (the receiver binds RTCP on port + 1 and still
// reads RTCP that arrives on the RTP port). Empty when sender_sdp has no video media line.
QString SdpForReceiver(const QString& sender_sdp, quint16 port);

struct RTPSendOptions {
  QString clip;           // e.g. TestClipPath()
  quint16 port = 0;       // destination 127.0.0.1:port
  quint16 rtcp_port = 0;  // 0: ffmpeg's default (port + 1); equal to port: RTCP shares the port
  int pkt_size = 0;       // largest RTP datagram; 0: ffmpeg's default (1472)
  int payload_type = 96;
};

// `ffmpeg -re -i clip -c copy -f rtp -sdp_file F rtp://127.0.0.1:port[?rtcpport=R&pkt_size=N]`.
// The waits run the calling thread's event loop, so sockets of that thread keep working.
class FFmpegRTPSender {
 public:
  FFmpegRTPSender() = default;
  ~FFmpegRTPSender();  // kills ffmpeg if it still runs
  FFmpegRTPSender(const FFmpegRTPSender&) = delete;
  FFmpegRTPSender& operator=(const FFmpegRTPSender&) = delete;

  bool Start(const RTPSendOptions& opts, QString* error = nullptr);
  // True when ffmpeg ended within timeout_ms (the clip's length plus start-up at -re).
  bool WaitForFinished(int timeout_ms);
  bool Running() const;
  int ExitCode() const;  // -1 while running, when killed or when it crashed
  QString Sdp() const;   // the SDP ffmpeg wrote; empty until it has written it
  QByteArray Stderr() const;

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<LinuxPeer> proc_;
};

// `ffmpeg -protocol_whitelist file,udp,rtp -i recv.sdp -f framemd5 out`: a receiver on
// 127.0.0.1:port (RTCP on port + 1) that holds out-of-order packets for up to 500 ms, so late
// retransmissions still make it into their frames.
class FFmpegRTPDecoder {
 public:
  FFmpegRTPDecoder() = default;
  ~FFmpegRTPDecoder();  // kills ffmpeg if it still runs
  FFmpegRTPDecoder(const FFmpegRTPDecoder&) = delete;
  FFmpegRTPDecoder& operator=(const FFmpegRTPDecoder&) = delete;

  // Writes SdpForReceiver(sdp, port) and starts ffmpeg; returns once ffmpeg has bound port (false
  // with *error set if it did not within timeout_ms or exited).
  bool Start(const QString& sdp, quint16 port, QString* error = nullptr, int timeout_ms = 10000);
  // Frames written so far.
  std::size_t FramesSoFar() const;
  // Waits until no frame has come out for quiet_ms (the stream is over and nothing is held for
  // reordering any more), then ends the stream with an RTCP BYE so ffmpeg flushes its decoder and
  // exits; signals and finally a kill if it does not. Returns the md5s of all decoded frames.
  // Idempotent.
  std::vector<std::string> Stop(int timeout_ms = 10000, int quiet_ms = 1000);
  int ExitCode() const;  // 0 when the BYE ended it; -1 while running or when killed
  QByteArray Stderr() const;

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<LinuxPeer> proc_;
  quint16 port_ = 0;
  std::vector<std::string> md5s_;
};

// Two consecutive free UDP ports on 127.0.0.1, the first even (RTP, RTCP = RTP + 1), for
// receivers. 0 when none was found.
quint16 FreeUDPPortPair();

// True when some socket on this host is bound to UDP port (any address).
bool UDPPortBound(quint16 port);

}  // namespace quibo::testsupport
