// The ffmpeg video peers: the clip, the framemd5 scoring, and sender -> decoder runs on loopback
// through a small in-test UDP pass-through that can drop packets and notes what went by.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ffmpeg_peer.h"
#include "support/tools.h"

namespace quibo::testsupport {
namespace {

// Checks the helpers of the ffmpeg peers from the bottom up, then the peers themselves. The table
// tests feed literal text and hash lists to the parsing, scoring and SDP functions, and the port
// test tries them on real sockets. The clip tests make a video with ffmpeg and hold it against
// what ffprobe reports. The last test joins these parts: the clip's own frame hashes are the
// reference, each sender streams the clip into a pass-through, that forwards to a decoder, and the
// decoder's hashes are scored against the reference. Receiving ends are started before senders,
// and decoders are stopped only after the senders have finished.
const std::string kA = "0123456789abcdef0123456789abcdef";
const std::string kB = "fedcba9876543210fedcba9876543210";
const std::string kC = "00000000000000000000000000000001";
const std::string kX = "99999999999999999999999999999999";

// A row counts once its hash has all 32 hex digits, with or without a newline after it, so a file
// can be read while it is still being written: a last hash cut off after 11 digits is left out.
// Upper case is folded to lower, and order and repeats are kept, since the scoring needs to know
// how often a frame occurs.
TEST(ParseFrameMD5, KeepsTheHashColumnOfFrameRows) {
  struct Case {
    const char* name;
    QByteArray text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"only comments", "#format: frame checksums\n#version: 2\n", {}},
      {"header then rows",
       "#format: frame checksums\n#tb 0: 1/25\n#stream#, dts, pts, duration, size, hash\n"
       "0,          0,          0,        1,   115200, 0123456789abcdef0123456789abcdef\n"
       "0,          1,          1,        1,   115200, fedcba9876543210fedcba9876543210\n",
       {kA, kB}},
      {"repeated frame kept twice",
       "0, 0, 0, 1, 10, 0123456789abcdef0123456789abcdef\n"
       "0, 1, 1, 1, 10, 0123456789abcdef0123456789abcdef\n",
       {kA, kA}},
      {"crlf, blank lines and upper case",
       "\r\n0, 0, 0, 1, 10, 0123456789ABCDEF0123456789ABCDEF\r\n\r\n"
       "0, 1, 1, 1, 10, fedcba9876543210fedcba9876543210\r\n",
       {kA, kB}},
      {"row still being written",
       "0, 0, 0, 1, 10, 0123456789abcdef0123456789abcdef\n0, 1, 1, 1, 10, fedcba98765",
       {kA}},
      {"no newline after the last full row", "0, 0, 0, 1, 10, 0123456789abcdef0123456789abcdef",
       {kA}},
      {"non-hex digest", "0, 0, 0, 1, 10, 0123456789abcdef0123456789abcdeg\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseFrameMD5(c.text), c.want);
  }
}

// Scoring matches hashes as multisets: each distinct hash adds the smaller of its source and
// decoded counts. Source {A, A, B} against decoded {A, A, A, B} gives 2 + 1 = 3 intact, so a
// surplus copy cannot push the ratio above 1.
TEST(CompareFrames, CountsEachSourceFrameOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> source, decoded;
    std::size_t intact;
    // Intact frames over source frames, so 3 of 4 is 0.75. An empty source gives 0 and not a
    // division by zero.
    double ratio;
  };
  const std::vector<Case> cases = {
      {"all intact", {kA, kB, kC}, {kA, kB, kC}, 3, 1.0},
      {"order does not matter", {kA, kB, kC}, {kC, kA, kB}, 3, 1.0},
      {"one frame missing", {kA, kB, kC, kX}, {kA, kB, kC}, 3, 0.75},
      {"damaged frame", {kA, kB}, {kA, kX}, 1, 0.5},
      {"decoded duplicate counts once", {kA, kB}, {kA, kA}, 1, 0.5},
      {"repeated source frame matches twice", {kA, kA, kB}, {kA, kA}, 2, 2.0 / 3},
      {"more copies than the source has", {kA, kA, kB}, {kA, kA, kA, kB}, 3, 1.0},
      {"nothing decoded", {kA, kB}, {}, 0, 0.0},
      {"no source", {}, {kA}, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameCompleteness got = CompareFrames(c.source, c.decoded);
    // Both totals are raw list sizes, unmatched and surplus copies included.
    EXPECT_EQ(got.source_frames, c.source.size());
    EXPECT_EQ(got.decoded_frames, c.decoded.size());
    EXPECT_EQ(got.intact_frames, c.intact);
    EXPECT_DOUBLE_EQ(got.ratio(), c.ratio);
  }
}

// Only the session part and the video section survive. Dropping audio takes its c= line along, so
// two media addresses in the input leave one in the output. The o= line keeps its address, a=rtcp
// goes because it names the sender's port, and bare newlines become CRLF. Without a video section
// the result is empty.
TEST(SdpForReceiver, PointsTheVideoAtTheLocalPort) {
  struct Case {
    const char* name;
    QString sdp;
    QString want;
  };
  const std::vector<Case> cases = {
      {"video with rtcp-mux, then audio",
       "v=0\r\no=- 0 0 IN IP4 10.1.2.3\r\ns=No Name\r\nc=IN IP4 10.1.2.3\r\nt=0 0\r\n"
       "m=video 5004 RTP/AVP 96\r\na=rtcp:5004\r\na=rtpmap:96 H264/90000\r\n"
       "a=fmtp:96 packetization-mode=1\r\nm=audio 5006 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n",
       "v=0\r\no=- 0 0 IN IP4 10.1.2.3\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       "m=video 40000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"},
      {"audio first, media-level address, unix newlines",
       "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nt=0 0\nm=audio 6000 RTP/AVP 0\nc=IN IP4 10.9.9.9\n"
       "m=video 6002 RTP/AVP 96\nc=IN IP4 10.9.9.9\na=rtpmap:96 H264/90000\n",
       "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 40000 RTP/AVP 96\r\n"
       "c=IN IP4 127.0.0.1\r\na=rtpmap:96 H264/90000\r\n"},
      {"no video", "v=0\r\nm=audio 6000 RTP/AVP 0\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SdpForReceiver(c.sdp, 40000).toStdString(), c.want.toStdString());
  }
}

TEST(UDPPorts, BoundPortsAreSeenOnEveryAddress) {
  const struct {
    const char* name;
    QHostAddress address;
  } cases[] = {
      {"loopback", QHostAddress(QHostAddress::LocalHost)},
      {"any ipv4", QHostAddress(QHostAddress::AnyIPv4)},
      {"any ipv6", QHostAddress(QHostAddress::AnyIPv6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On the heap so that reset() can close the socket between the two checks.
    auto sock = std::make_unique<QUdpSocket>();
    if (!sock->bind(c.address, 0)) {
      // Only the IPv6 case may be skipped; an IPv4 bind that fails is a test failure.
      if (c.address.protocol() == QAbstractSocket::IPv6Protocol) continue;  // host without IPv6
      FAIL() << "bind failed";
    }
    const quint16 port = sock->localPort();
    EXPECT_TRUE(UDPPortBound(port));
    sock.reset();
    EXPECT_FALSE(UDPPortBound(port));
  }

  // 0 means no pair was found. Otherwise the port is even and the next one is free too, for RTP
  // and RTCP.
  const quint16 pair = FreeUDPPortPair();
  ASSERT_NE(pair, 0);
  EXPECT_EQ(pair % 2, 0);
  QUdpSocket rtp, rtcp;
  // DontShareAddress makes the bind fail if another socket holds the port, so success shows that
  // it was free.
  EXPECT_TRUE(rtp.bind(QHostAddress::LocalHost, pair, QAbstractSocket::DontShareAddress));
  EXPECT_TRUE(rtcp.bind(QHostAddress::LocalHost, pair + 1, QAbstractSocket::DontShareAddress));
}

struct ProbeInfo {
  // The -1 defaults mark values that were never read, so a failed probe cannot pass for a clip
  // with no frames or no B-frames.
  int frames = -1;
  std::vector<int> keyframes;
  int width = 0, height = 0, has_b_frames = -1;
  QString pix_fmt, profile;
};

ProbeInfo Probe(const QString& media) {
  ProbeInfo info;
  // nb_read_frames is filled in only with -count_frames, which makes ffprobe read the whole stream
  // instead of trusting the container's header.
  ToolResult r =
      RunTool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                          "stream=nb_read_frames,width,height,pix_fmt,profile,has_b_frames"
                          ":frame=key_frame",
                          "-of", "json", media});
  if (r.exit_code != 0) return info;
  const QJsonObject root = QJsonDocument::fromJson(r.out).object();
  const QJsonArray streams = root["streams"].toArray();
  if (streams.isEmpty()) return info;
  const QJsonObject s = streams[0].toObject();
  // ffprobe writes this count as a JSON string, unlike width and height; toInt() straight on the
  // value would give 0.
  info.frames = s["nb_read_frames"].toString().toInt();
  info.width = s["width"].toInt();
  info.height = s["height"].toInt();
  info.has_b_frames = s["has_b_frames"].toInt(-1);
  info.pix_fmt = s["pix_fmt"].toString();
  info.profile = s["profile"].toString();
  const QJsonArray frames = root["frames"].toArray();
  // Stores positions in the listed frames, counted from 0, to compare with multiples of the GOP
  // length.
  for (int i = 0; i < frames.size(); ++i)
    if (frames[i].toObject()["key_frame"].toInt() == 1) info.keyframes.push_back(i);
  return info;
}

TEST(TestClip, IsMadeOnceWithTheAskedShape) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  QUIBO_REQUIRE_TOOL("ffprobe");
  QString error;
  const QString clip = TestClipPath(&error);
  ASSERT_FALSE(clip.isEmpty()) << error.toStdString();
  // An unchanged modification time after the second call shows that the file was reused, which the
  // equal path alone would not.
  const QDateTime made = QFileInfo(clip).lastModified();
  EXPECT_EQ(TestClipPath(&error), clip);
  EXPECT_EQ(QFileInfo(clip).lastModified(), made) << "the cached clip was made again";

  const ClipSpec spec;
  const ProbeInfo info = Probe(clip);
  EXPECT_EQ(info.frames, spec.Frames());
  std::vector<int> want_keys;
  // Keyframes are expected at 0, gop, 2 * gop and so on. The lists must be equal, so an extra
  // keyframe between them fails as well as a missing one.
  for (int i = 0; i < spec.Frames(); i += spec.gop) want_keys.push_back(i);
  EXPECT_EQ(info.keyframes, want_keys);
  EXPECT_EQ(info.width, spec.width);
  EXPECT_EQ(info.height, spec.height);
  EXPECT_EQ(info.pix_fmt, "yuv420p");
  EXPECT_TRUE(info.profile.contains("Baseline")) << info.profile.toStdString();
  EXPECT_EQ(info.has_b_frames, 0);

  // testsrc draws a counter, so every frame has an md5 of its own: a frame decoded in the wrong
  // place cannot pass for another.
  const std::vector<std::string> md5s = SourceFrameMD5s(clip, &error);
  ASSERT_EQ(md5s.size(), static_cast<std::size_t>(spec.Frames())) << error.toStdString();
  EXPECT_EQ(std::set<std::string>(md5s.begin(), md5s.end()).size(), md5s.size());
}

TEST(TestClip, ConcurrentFirstUsersAllGetAWholeClip) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  QUIBO_REQUIRE_TOOL("ffprobe");
  // A cache of its own: the shared one may be in use by other test processes.
  QTemporaryDir cache;
  ASSERT_TRUE(cache.isValid());
  ClipSpec spec;
  spec.width = 96;
  spec.height = 64;
  spec.fps = 10;
  spec.seconds = 2;
  spec.gop = 5;
  spec.cache_dir = cache.path();

  // Each user probes the clip as soon as it has the path, while the others may still be encoding.
  constexpr int kUsers = 4;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock. The results are read only after the joins.
  std::vector<QString> paths(kUsers);
  std::vector<int> frames(kUsers, -1);
  std::vector<std::thread> users;
  for (int i = 0; i < kUsers; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    users.emplace_back([&, i] {
      paths[i] = TestClipPath(spec);
      if (!paths[i].isEmpty()) frames[i] = Probe(paths[i]).frames;
    });
  }
  for (std::thread& t : users) t.join();
  const QString path = paths[0];
  EXPECT_TRUE(path.startsWith(cache.path())) << path.toStdString();
  for (int i = 0; i < kUsers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(paths[i], path);
    EXPECT_EQ(frames[i], spec.Frames());
  }
  // Exactly one file may remain, so a leftover temporary file or a second copy under another name
  // fails here.
  const QStringList files = QDir(cache.path()).entryList(QDir::Files);
  EXPECT_EQ(files, QStringList{QFileInfo(path).fileName()}) << "partial encodings left behind";
}

// Passes an RTP/RTCP port pair through to another pair on 127.0.0.1, dropping the RTP packets
// drop() picks (by their index among RTP packets), and notes what went by.
class UdpPassThrough {
 public:
  // Gets the packet's index from 0 and returns true to drop it; by default nothing is dropped.
  std::function<bool(std::size_t)> drop = [](std::size_t) { return false; };
  // rtp includes the dropped packets. The two RTCP counts go by the port a packet arrived on,
  // which shows where the sender put its RTCP.
  std::size_t rtp = 0, dropped = 0, rtcp_on_rtp_port = 0, rtcp_on_rtcp_port = 0;
  qint64 largest = 0;

  // Forwards to dest and dest + 1 from a pair of its own. Returns false if no pair is free or a
  // bind fails. Packets move only while Qt processes events for the thread that owns the sockets,
  // which is also why the counters need no lock.
  bool Open(quint16 dest) {
    dest_ = dest;
    const quint16 port = FreeUDPPortPair();
    const auto mode = QAbstractSocket::DontShareAddress;
    if (port == 0 || !rtp_sock_.bind(QHostAddress::LocalHost, port, mode) ||
        !rtcp_sock_.bind(QHostAddress::LocalHost, port + 1, mode))
      return false;
    QObject::connect(&rtp_sock_, &QUdpSocket::readyRead, [this] { Drain(rtp_sock_, false); });
    QObject::connect(&rtcp_sock_, &QUdpSocket::readyRead, [this] { Drain(rtcp_sock_, true); });
    return true;
  }
  quint16 Port() const { return rtp_sock_.localPort(); }

 private:
  // The second byte of an RTCP packet is its type. In RTP it is the marker bit and the payload
  // type: 96 gives 96 or, with the marker, 224, both outside 200 to 204.
  static bool IsRTCP(const QByteArray& d) {
    return d.size() >= 2 && static_cast<uint8_t>(d[1]) >= 200 && static_cast<uint8_t>(d[1]) <= 204;
  }

  void Drain(QUdpSocket& sock, bool rtcp_port) {
    // Empties the queue on each signal, because readyRead does not fire again for datagrams that
    // were already waiting.
    do {
      const QNetworkDatagram d = sock.receiveDatagram();
      // In a do-while loop, continue goes to the condition, so the pending check still runs after
      // a skipped datagram.
      if (!d.isValid()) continue;
      const QByteArray data = d.data();
      largest = std::max<qint64>(largest, data.size());
      if (IsRTCP(data)) {
        // RTCP is counted and forwarded but never offered to drop(). The index advances only for
        // other packets on the RTP port, so RTCP sharing that port does not shift which packets
        // are lost.
        ++(rtcp_port ? rtcp_on_rtcp_port : rtcp_on_rtp_port);
      } else if (!rtcp_port && drop(rtp++)) {
        ++dropped;
        continue;
      }
      sock.writeDatagram(data, QHostAddress::LocalHost, rtcp_port ? dest_ + 1 : dest_);
    } while (sock.hasPendingDatagrams());
  }

  quint16 dest_ = 0;
  QUdpSocket rtp_sock_, rtcp_sock_;
};

enum class Rtcp { kDefault, kSharesPort };

struct LoopbackCase {
  const char* name;
  Rtcp rtcp;
  int pkt_size;
  int drop_every;  // 0: none; else every drop_every-th RTP packet, from the third on
};

// Held by pointer, since the sockets cannot be moved and the pass-through's handlers keep its
// address. Members are destroyed in reverse order: sender, decoder, then the path between them.
struct LoopbackRun {
  LoopbackCase c;
  UdpPassThrough path;
  FFmpegRTPDecoder decoder;
  FFmpegRTPSender sender;
};

// All cases stream at once: each run lasts as long as the clip.
TEST(FFmpegRTP, SenderToDecoderOnLoopback) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  const LoopbackCase cases[] = {
      {"defaults", Rtcp::kDefault, 0, 0},
      {"rtcp shares the rtp port", Rtcp::kSharesPort, 0, 0},
      {"3000-byte packets", Rtcp::kDefault, 3000, 0},
      {"every 9th packet lost", Rtcp::kDefault, 0, 9},
  };
  QString error;
  const QString clip = TestClipPath(&error);
  ASSERT_FALSE(clip.isEmpty()) << error.toStdString();
  const std::vector<std::string> source = SourceFrameMD5s(clip, &error);
  ASSERT_FALSE(source.empty()) << error.toStdString();
  const QString sdp = ClipSdp(clip, 96, &error);
  ASSERT_FALSE(sdp.isEmpty()) << error.toStdString();

  std::vector<std::unique_ptr<LoopbackRun>> runs;
  for (const LoopbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = std::make_unique<LoopbackRun>();
    run->c = c;
    if (c.drop_every > 0)
      run->path.drop = [n = c.drop_every](std::size_t i) { return i >= 2 && (i - 2) % n == 0; };
    const quint16 port = FreeUDPPortPair();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(run->decoder.Start(sdp, port, &error)) << error.toStdString();
    ASSERT_TRUE(run->path.Open(port));
    runs.push_back(std::move(run));
  }
  // Senders start in a second loop, once each run has its decoder started and its path open;
  // Port() has no useful value before Open().
  for (auto& run : runs) {
    SCOPED_TRACE(run->c.name);
    RTPSendOptions opts;
    opts.clip = clip;
    opts.port = run->path.Port();
    // Equal ports put RTCP on the RTP port. With 0 the sender chooses, and the checks below expect
    // RTCP on the next port up.
    opts.rtcp_port = run->c.rtcp == Rtcp::kSharesPort ? opts.port : 0;
    opts.pkt_size = run->c.pkt_size;
    ASSERT_TRUE(run->sender.Start(opts, &error)) << error.toStdString();
  }
  for (auto& run : runs) {
    SCOPED_TRACE(run->c.name);
    ASSERT_TRUE(run->sender.WaitForFinished(60000));
    EXPECT_EQ(run->sender.ExitCode(), 0) << run->sender.Stderr().toStdString();
    EXPECT_TRUE(run->sender.Sdp().contains("H264/90000")) << run->sender.Sdp().toStdString();
  }
  for (auto& run : runs) {
    const LoopbackCase& c = run->c;
    SCOPED_TRACE(c.name);
    // Stop() hands back the decoded frames' hashes, so it comes after the waits for the senders;
    // the decoder's exit code is read after it.
    const FrameCompleteness got = CompareFrames(source, run->decoder.Stop());
    EXPECT_EQ(run->decoder.ExitCode(), 0) << run->decoder.Stderr().toStdString();
    EXPECT_EQ(got.source_frames, source.size());
    if (c.drop_every == 0) {
      EXPECT_EQ(run->path.dropped, 0u);
      EXPECT_EQ(got.intact_frames, source.size()) << run->decoder.Stderr().toStdString();
      EXPECT_DOUBLE_EQ(got.ratio(), 1.0);
    } else {
      // Shows that packets really were dropped; without it, a poor ratio could have another cause.
      // Some frames must still come through intact.
      EXPECT_GT(run->path.dropped, 0u);
      EXPECT_LT(got.ratio(), 1.0);
      EXPECT_GT(got.intact_frames, 0u);
    }
    if (c.rtcp == Rtcp::kSharesPort) {
      EXPECT_GT(run->path.rtcp_on_rtp_port, 0u);
      EXPECT_EQ(run->path.rtcp_on_rtcp_port, 0u);
    } else {
      EXPECT_EQ(run->path.rtcp_on_rtp_port, 0u);
      EXPECT_GT(run->path.rtcp_on_rtcp_port, 0u);
    }
    if (c.pkt_size > 1500) {
      // More than 1500 shows that the packet size option reached the sender, which a clean decode
      // alone would not.
      EXPECT_GT(run->path.largest, 1500);
      EXPECT_LE(run->path.largest, c.pkt_size);
    } else {
      // 1472 bytes of payload plus 20 of IPv4 header and 8 of UDP header make 1500.
      EXPECT_LE(run->path.largest, 1472);
    }
  }
}

}  // namespace
}  // namespace quibo::testsupport
