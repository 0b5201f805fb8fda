/*
 * Uses ffmpeg processes as the two ends of an RTP video stream and judges the path between them by
 * frame hashes. TestClipPath makes a clip and SourceFrameMD5s hashes its frames; the sender
 * streams it, the decoder writes a hash for each frame it gets out, and CompareFrames counts the
 * matches. The decoder needs an SDP before it can start, and ClipSdp supplies one without a
 * running sender, so the decoder can be listening before the first packet. Each peer object keeps
 * its files in a temporary directory of its own and takes one successful launch.
 */
#include "support/ffmpeg_peer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QStringList>
#include <QUdpSocket>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include "support/linux_peer.h"
#include "support/tools.h"

namespace quibo::testsupport {
namespace {

void SetError(QString* error, const QString& text) {
  if (error) *error = text;
}

QByteArray ReadFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

QString Tail(const QByteArray& text, int max = 2000) {
  // The end is kept because ffmpeg's final error stands there. The limit is in bytes.
  return QString::fromUtf8(text.size() > max ? text.right(max) : text).trimmed();
}

bool IsDigest(const QByteArray& s) {
  // An MD5 is 16 bytes, so 32 digits. This also drops a last row whose hash is only half written
  // when the file is read during a run.
  if (s.size() != 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool ProcRunning(const std::unique_ptr<LinuxPeer>& p) { return p && p->Running(); }

int ExitCodeOf(const std::unique_ptr<LinuxPeer>& p) { return p ? p->ExitCode() : -1; }

// A null p is allowed, so a peer that did not start can be destroyed like any other.
void KillAndWait(const std::unique_ptr<LinuxPeer>& p) {
  if (p) p->Kill();
}

// QUIBO_FFMPEG_LOGLEVEL (e.g. debug) makes the long-running peers log more to their stderr files.
QString PeerLogLevel() {
  const QString level = qEnvironmentVariable("QUIBO_FFMPEG_LOGLEVEL");
  return level.isEmpty() ? QStringLiteral("warning") : level;
}

// The directory and its files are deleted with the returned object, which must therefore live as
// long as the process that uses them. Null means it could not be made.
std::unique_ptr<QTemporaryDir> MakeDir(const char* tag) {
  auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/quibo-" + tag + "-XXXXXX");
  if (!dir->isValid()) return nullptr;
  return dir;
}

// ffmpeg's standard error goes to a file of the peer's: a chatty decoder cannot fill a pipe
// nobody reads.
std::unique_ptr<LinuxPeer> StartFFmpeg(const QStringList& args, QString* error) {
  auto p = std::make_unique<LinuxPeer>();
  if (!p->Start(QStringLiteral("ffmpeg"), args)) {
    SetError(error, "ffmpeg did not start: " + p->Error());
    return nullptr;
  }
  return p;
}

}  // namespace

QString TestClipPath(const ClipSpec& spec, QString* error) {
  const QString dir =
      spec.cache_dir.isEmpty() ? QDir::tempPath() + "/quibo-test-clips" : spec.cache_dir;
  // The name is the cache key. Every spec value used for encoding is in it, so another size or
  // rate gets its own file; a change to the fixed encoder options below needs a new name too, or
  // old clips are used again.
  const QString path = dir + QString("/testsrc-%1x%2-%3fps-%4s-g%5-x264-baseline.ts")
                                 .arg(spec.width)
                                 .arg(spec.height)
                                 .arg(spec.fps)
                                 .arg(spec.seconds)
                                 .arg(spec.gop);
  // Only a finished clip ever carries the final name.
  if (QFileInfo(path).size() > 0) return path;
  if (!HaveTool("ffmpeg")) {
    SetError(error, "ffmpeg is not installed");
    return {};
  }
  if (!QDir().mkpath(dir)) {
    SetError(error, "cannot create " + dir);
    return {};
  }
  // The process id and random number keep parallel test runs from writing into one file. It lies
  // in the same directory as the final path, because rename does not work across file systems.
  const QString tmp = path + QString(".%1-%2.part")
                                 .arg(QCoreApplication::applicationPid())
                                 .arg(QRandomGenerator::global()->generate());
  // A generated picture, so no input file is needed; 30 fps for 10 seconds gives 300 frames.
  const QString source = QString("testsrc=size=%1x%2:rate=%3:duration=%4")
                             .arg(spec.width)
                             .arg(spec.height)
                             .arg(spec.fps)
                             .arg(spec.seconds);
  const QString gop = QString::number(spec.gop);
  // Equal -g and -keyint_min with scene cuts off put a key frame at every gop-th frame, and -bf 0
  // makes decoding order the same as display order. The container is named with -f because ffmpeg
  // cannot tell it from the ".part" ending.
  ToolResult r = RunTool("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi",
                                    "-i", source, "-c:v", "libx264", "-profile:v", "baseline",
                                    "-pix_fmt", "yuv420p", "-g", gop, "-keyint_min", gop,
                                    "-sc_threshold", "0", "-bf", "0", "-threads", "1", "-f",
                                    "mpegts", "-y", tmp},
                         {}, 120000);
  if (r.exit_code != 0 || QFileInfo(tmp).size() == 0) {
    QFile::remove(tmp);
    SetError(error, "encoding the test clip failed: " + Tail(r.err));
    return {};
  }
  // rename(2) replaces atomically; QFile::rename refuses an existing target.
  if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) != 0) {
    QFile::remove(tmp);
    SetError(error, "cannot move the test clip to " + path);
    return {};
  }
  return path;
}

QString TestClipPath(QString* error) { return TestClipPath(ClipSpec{}, error); }

std::vector<std::string> ParseFrameMD5(const QByteArray& text) {
  std::vector<std::string> out;
  for (const QByteArray& raw : text.split('\n')) {
    const QByteArray line = raw.trimmed();
    // Lines with '#' are the header of the framemd5 format.
    if (line.isEmpty() || line.startsWith('#')) continue;
    // The hash is the last field of a row. Without a comma lastIndexOf gives -1, so the whole line
    // is taken and IsDigest decides.
    const QByteArray hash = line.mid(line.lastIndexOf(',') + 1).trimmed();
    if (!IsDigest(hash)) continue;
    // Lower case throughout, since CompareFrames matches the strings exactly.
    out.push_back(hash.toLower().toStdString());
  }
  return out;
}

std::vector<std::string> SourceFrameMD5s(const QString& media, QString* error) {
  // Passthrough stops ffmpeg from repeating or dropping frames to hold a steady rate, so there is
  // one hash for each decoded frame. The live decoder uses the same setting and output format,
  // which makes the two lists comparable.
  ToolResult r = RunTool("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-threads",
                                    "1", "-i", media, "-map", "0:v:0", "-fps_mode", "passthrough",
                                    "-f", "framemd5", "-"},
                         {}, 120000);
  if (r.exit_code != 0) {
    SetError(error, "framemd5 of " + media + " failed: " + Tail(r.err));
    return {};
  }
  std::vector<std::string> md5s = ParseFrameMD5(r.out);
  // ffmpeg can exit with 0 and still have decoded nothing; an empty list is thus an error in both
  // cases.
  if (md5s.empty()) SetError(error, "no frames decoded from " + media);
  return md5s;
}

double FrameCompleteness::ratio() const {
  // An empty source gives 0 instead of a division by zero. Otherwise the ratio lies between 0 and
  // 1, because CompareFrames matches a source frame once at most.
  if (source_frames == 0) return 0;
  return static_cast<double>(intact_frames) / static_cast<double>(source_frames);
}

// Compares the lists as bags of hashes, so order and position do not count and one lost frame does
// not spoil those after it. Source A A B against decoded A A A C gives 2 intact frames, a ratio of
// 2/3.
FrameCompleteness CompareFrames(const std::vector<std::string>& source,
                                const std::vector<std::string>& decoded) {
  FrameCompleteness c;
  c.source_frames = source.size();
  c.decoded_frames = decoded.size();
  std::map<std::string, std::size_t> unmatched;
  for (const std::string& m : source) ++unmatched[m];
  for (const std::string& m : decoded) {
    auto it = unmatched.find(m);
    // A used-up count means this is an extra copy, such as the third A; it must not make up for a
    // lost frame.
    if (it == unmatched.end() || it->second == 0) continue;
    --it->second;
    ++c.intact_frames;
  }
  return c;
}

QString ClipSdp(const QString& clip, int payload_type, QString* error) {
  if (!QFileInfo::exists(clip)) {
    SetError(error, "no clip at " + clip);
    return {};
  }
  auto dir = MakeDir("ffsdp");
  QUdpSocket sink;  // swallows the one frame sent
  // Port 0 lets the system pick a free one, read back below.
  if (!dir || !sink.bind(QHostAddress::LocalHost, 0)) {
    SetError(error, "no temporary directory or socket for the SDP run");
    return {};
  }
  const QString sdp_file = dir->filePath("clip.sdp");
  const QString port = QString::number(sink.localPort());
  // Copying one frame is enough for ffmpeg to write the SDP, and the stream parameters in it are
  // the clip's own. The payload type must be the one the real stream will use. Setting rtcpport to
  // the same port sends RTCP to this socket too, not to the next port, which may belong to another
  // program.
  ToolResult r = RunTool(
      "ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-i", clip, "-map", "0:v:0",
                 "-c", "copy", "-frames:v", "1", "-f", "rtp", "-payload_type",
                 QString::number(payload_type), "-sdp_file", sdp_file,
                 "rtp://127.0.0.1:" + port + "?rtcpport=" + port},
      {}, 30000);
  const QString sdp = QString::fromUtf8(ReadFile(sdp_file));
  if (r.exit_code != 0 || !sdp.contains("m=video")) {
    SetError(error, "ffmpeg wrote no SDP for " + clip + ": " + Tail(r.err));
    return {};
  }
  return sdp;
}

// Turns a sender's SDP into one for a local receiver: session lines and the first video section
// stay, other media sections go. The result is empty when there is no video.
QString SdpForReceiver(const QString& sender_sdp, quint16 port) {
  QStringList out;
  bool have_video = false;
  bool skipping = false;  // inside a media section other than the first video one
  for (QString line : sender_sdp.split('\n')) {
    line = line.trimmed();
    if (line.isEmpty()) continue;
    if (line.startsWith("m=")) {
      // Decided anew at each media line. With audio, video, video only the middle section is kept:
      // the first is not video and the last finds have_video set.
      skipping = have_video || !line.startsWith("m=video ");
      if (skipping) continue;
      QStringList parts = line.split(' ');
      // "m=video 5004 RTP/AVP 96" with port 7000 becomes "m=video 7000 RTP/AVP 96". The prefix
      // tested above ends in a space, so parts[1] exists.
      parts[1] = QString::number(port);
      line = parts.join(' ');
      have_video = true;
    } else if (skipping) {
      continue;
    } else if (line.startsWith("c=")) {
      // Connection lines can stand at session level or inside the video section; both are set to
      // loopback.
      line = "c=IN IP4 127.0.0.1";
    } else if (line.startsWith("a=rtcp:")) {
      // This line would name the sender's RTCP port. Without it RTCP belongs on port + 1, which
      // the decoder's Start waits to see bound.
      continue;
    }
    out << line;
  }
  if (!have_video) return {};
  // SDP lines end in CRLF; trimming removed the line ends above.
  return out.join("\r\n") + "\r\n";
}

// --- sender ---

FFmpegRTPSender::~FFmpegRTPSender() { KillAndWait(proc_); }

bool FFmpegRTPSender::Start(const RTPSendOptions& opts, QString* error) {
  // proc_ stays set after the process has ended, so another stream needs another object.
  if (proc_) {
    SetError(error, "sender already started");
    return false;
  }
  if (opts.clip.isEmpty() || !QFileInfo::exists(opts.clip)) {
    SetError(error, "no clip at '" + opts.clip + "'");
    return false;
  }
  if (opts.port == 0) {
    SetError(error, "no destination port");
    return false;
  }
  dir_ = MakeDir("ffsend");
  if (!dir_) {
    SetError(error, "no temporary directory");
    return false;
  }
  QString url = QString("rtp://127.0.0.1:%1").arg(opts.port);
  QStringList query;
  // Left at 0, ffmpeg uses its default, the RTP port plus one.
  if (opts.rtcp_port != 0) query << QString("rtcpport=%1").arg(opts.rtcp_port);
  if (opts.pkt_size > 0) query << QString("pkt_size=%1").arg(opts.pkt_size);
  if (!query.isEmpty()) url += "?" + query.join('&');
  // -re sends at the clip's own pace instead of as fast as the file can be read. -c copy leaves
  // the encoded video untouched, so frames decoded at the far end can match the hashes of the
  // source.
  proc_ = StartFFmpeg({"-hide_banner", "-nostdin", "-loglevel", PeerLogLevel(), "-re", "-i",
                       opts.clip, "-map", "0:v:0", "-c", "copy", "-f", "rtp", "-payload_type",
                       QString::number(opts.payload_type), "-sdp_file",
                       dir_->filePath("sender.sdp"), url},
                      error);
  // True says that the process started, not that packets are already flowing.
  return proc_ != nullptr;
}

bool FFmpegRTPSender::WaitForFinished(int timeout_ms) {
  // A sender that did not start counts as finished. True says nothing about success; that is for
  // ExitCode.
  if (!proc_) return true;
  return WaitUntil([&] { return !ProcRunning(proc_); }, timeout_ms);
}

bool FFmpegRTPSender::Running() const { return ProcRunning(proc_); }

int FFmpegRTPSender::ExitCode() const { return ExitCodeOf(proc_); }

// ffmpeg writes this file itself after it has started, so a call straight after Start may still
// give an empty string.
QString FFmpegRTPSender::Sdp() const {
  if (!dir_) return {};
  return QString::fromUtf8(ReadFile(dir_->filePath("sender.sdp")));
}

QByteArray FFmpegRTPSender::Stderr() const { return proc_ ? proc_->Stderr() : QByteArray(); }

// --- decoder ---

FFmpegRTPDecoder::~FFmpegRTPDecoder() { KillAndWait(proc_); }

bool FFmpegRTPDecoder::Start(const QString& sdp, quint16 port, QString* error, int timeout_ms) {
  if (proc_) {
    SetError(error, "decoder already started");
    return false;
  }
  // RTCP needs port + 1, and after 65535 there is none.
  if (port == 0 || port == 65535) {
    SetError(error, "no usable receive port");
    return false;
  }
  const QString receiver_sdp = SdpForReceiver(sdp, port);
  if (receiver_sdp.isEmpty()) {
    SetError(error, "the SDP has no video media line");
    return false;
  }
  // Seeing the port bound is how readiness is told, so it must be ffmpeg that binds it.
  if (UDPPortBound(port) || UDPPortBound(port + 1)) {
    SetError(error, QString("UDP port %1 or %2 is already in use").arg(port).arg(port + 1));
    return false;
  }
  dir_ = MakeDir("ffdec");
  if (!dir_) {
    SetError(error, "no temporary directory");
    return false;
  }
  const QString sdp_file = dir_->filePath("recv.sdp");
  {
    // The block closes the file, and so flushes it, before ffmpeg opens it.
    QFile f(sdp_file);
    if (!f.open(QIODevice::WriteOnly) || f.write(receiver_sdp.toUtf8()) < 0) {
      SetError(error, "cannot write " + sdp_file);
      return false;
    }
  }
  // Stop sends its end-of-stream packets here.
  port_ = port;
  // -threads 1 keeps the decoder from holding frames back for frame threads; -flush_packets
  // makes every md5 row visible as soon as its frame is decoded.
  proc_ = StartFFmpeg({"-hide_banner", "-nostdin", "-loglevel", PeerLogLevel(), "-threads", "1",
                       "-protocol_whitelist", "file,udp,rtp", "-reorder_queue_size", "1000",
                       "-max_delay", "500000", "-buffer_size", "2097152", "-i", sdp_file, "-map",
                       "0:v:0", "-fps_mode", "passthrough", "-flush_packets", "1", "-f",
                       "framemd5", "-y", dir_->filePath("out.md5")},
                      error);
  if (!proc_) return false;
  // Ends early when ffmpeg dies, so a bad SDP does not cost the whole time-out. Either event
  // satisfies it, which is why the process is checked again afterwards.
  const bool bound = WaitUntil(
      [&] {
        return !ProcRunning(proc_) || (UDPPortBound(port) && UDPPortBound(port + 1));
      },
      timeout_ms);
  if (!bound || !ProcRunning(proc_)) {
    SetError(error, QString("ffmpeg did not start receiving on port %1: %2")
                        .arg(port)
                        .arg(Tail(Stderr())));
    // proc_ is kept, so Stderr and ExitCode still answer after the failure; a new try needs a new
    // object.
    KillAndWait(proc_);
    return false;
  }
  return true;
}

// Reads and parses the whole file on each call, so it works during a run; 0 before Start.
std::size_t FFmpegRTPDecoder::FramesSoFar() const {
  if (!dir_) return 0;
  return ParseFrameMD5(ReadFile(dir_->filePath("out.md5"))).size();
}

// Ends the run in steps, each harsher than the last: wait until no frame has come for quiet_ms,
// announce the end of the stream, terminate, kill. Only then are the hashes read, so that frames
// drained at the end are counted. Without a Start it returns the empty list.
std::vector<std::string> FFmpegRTPDecoder::Stop(int timeout_ms, int quiet_ms) {
  if (!proc_ || !dir_) return md5s_;
  const QDeadlineTimer deadline(timeout_ms);
  if (ProcRunning(proc_)) {
    // Every decoded frame is flushed to out.md5 at once, so its modification time is the time of
    // the last frame, however long before this call that was.
    const QString out = dir_->filePath("out.md5");
    QElapsedTimer called;
    called.start();
    WaitUntil(
        [&] {
          if (!ProcRunning(proc_)) return true;
          const QFileInfo fi(out);
          // With quiet_ms 1000 and a last frame 1500 ms ago the wait is over at once. When there
          // is no file yet, the time since this call is used instead.
          const qint64 idle = fi.exists()
                                  ? fi.lastModified().msecsTo(QDateTime::currentDateTime())
                                  : called.elapsed();
          return idle >= quiet_ms;
        },
        static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)));
  }
  if (ProcRunning(proc_)) {
    // An RTCP BYE (two SSRCs, so that it is as long as an RTP header) is the end of the stream
    // to ffmpeg: it drains its decoder and exits. A signal would leave it waiting in a read
    // until its ten-second receive time-out, and a second one drops what the decoder holds.
    // It is sent again now and then, to the RTP and the RTCP port in turn, in case one copy went
    // unseen; ffmpeg stops reading at the first it takes.
    const char bye[12] = {char(0x82), char(203), 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
    QUdpSocket s;
    s.bind(QHostAddress::LocalHost, 0);
    // At least 3 seconds are kept for this even if the quiet wait used up timeout_ms, so Stop can
    // take longer than its argument says.
    const QDeadlineTimer bye_deadline(std::max<qint64>(deadline.remainingTime(), 3000));
    for (int sent = 0; ProcRunning(proc_) && !bye_deadline.hasExpired(); ++sent) {
      s.writeDatagram(bye, sizeof bye, QHostAddress::LocalHost, sent % 2 == 0 ? port_ : port_ + 1);
      // Up to 700 ms between copies, but no wait once ffmpeg has exited.
      WaitUntil([&] { return !ProcRunning(proc_); },
                static_cast<int>(std::min<qint64>(bye_deadline.remainingTime(), 700)));
    }
  }
  // Reached with a live process only if it ignored the packets above; each of two signals gets 1.5
  // seconds.
  for (int i = 0; i < 2 && ProcRunning(proc_); ++i) {
    proc_->Terminate();
    WaitUntil([&] { return !ProcRunning(proc_); }, 1500);
  }
  KillAndWait(proc_);
  md5s_ = ParseFrameMD5(ReadFile(dir_->filePath("out.md5")));
  return md5s_;
}

int FFmpegRTPDecoder::ExitCode() const { return ExitCodeOf(proc_); }

QByteArray FFmpegRTPDecoder::Stderr() const { return proc_ ? proc_->Stderr() : QByteArray(); }

// --- ports ---

bool UDPPortBound(quint16 port) {
  // Tells "the port is in no table" from "no table could be read"; only the second falls through
  // to the bind test at the end.
  bool read_any = false;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(QFile::encodeName(PathOfLinuxFile(QString::fromLatin1(table))).toStdString());
    if (!in) continue;
    read_any = true;
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      // "  sl  local_address rem_address ...", local_address = HEXADDR:HEXPORT
      const QStringList fields = QString::fromStdString(line).simplified().split(' ');
      if (fields.size() < 2) continue;
      const QString& local = fields[1];
      bool ok = false;
      // The port is in hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080.
      const uint p = local.mid(local.lastIndexOf(':') + 1).toUInt(&ok, 16);
      if (ok && p == port) return true;
    }
  }
  if (read_any) return false;
  QUdpSocket probe;
  // The port counts as bound when an exclusive bind fails. The probe socket closes on return.
  return !probe.bind(QHostAddress::Any, port, QAbstractSocket::DontShareAddress);
}

// Finds an even port whose successor is free as well, for RTP and RTCP. Both sockets close on
// return, so the pair is free but not reserved, and the caller should use it soon.
quint16 FreeUDPPortPair() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    QUdpSocket rtp;
    if (!rtp.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress)) continue;
    const quint16 port = rtp.localPort();
    // RTP takes the even port of a pair by convention; for an odd one the loop asks again.
    if (port % 2 != 0 || port == 65534) continue;
    QUdpSocket rtcp;
    if (!rtcp.bind(QHostAddress::LocalHost, port + 1, QAbstractSocket::DontShareAddress)) continue;
    return port;
  }
  // No pair in 100 tries. Both Start methods refuse port 0.
  return 0;
}

}  // namespace quibo::testsupport
