// video-soak: a long relayed video run with fixed losses, to set the loss figures the client logs
// beside what the ground station itself counted.
//
//   video-soak [--seconds N] [--loss P] [--fec-percentage F] [--no-fec] [--nack] [--jitter-ms J]
//
// ffmpeg streams a test clip of N seconds (default 600) at its own pace to the relay engine's
// sink; the fake relay server drops P % (default 2) of what it sends towards the client on its
// fixed pattern, with GStreamer's ULPFEC encoder in front (F %, default 20; --no-fec: none); the
// client engine (FEC repair on unless --no-fec, NACK only with --nack, jitter buffer J ms, default
// 100 as the program has it) writes the video to a counting station, which passes every datagram
// on to a second ffmpeg that decodes it. Printed at the end, one "key value" a line:
//   sent_media       RTP packets the camera pushed into the relay's sink
//   station_media    distinct media sequence numbers that reached the station
//   station_lost     sent_media - station_media: the ground station's own count of what it lost
//   station_late     media packets that came after a higher number had been seen
//   player_frames    frames the player decoded, player_intact those equal to the source's
//                    (source_frames), player_missed the sum of ffmpeg's "RTP: missed N packets"
//                    (it also counts the FEC packets' numbers, which the client never forwards)
//   client_total, client_lost   the client's loss monitor (its last "[RTP] client SSRC=" line)
//   client_window_lost          the sum of its "[RTP] server->client loss (last 30s)" lines
//   client_fec_*, client_gaps_* the client's status snapshot
//   server_*                    the fake's counts: sent to the client, dropped (FEC among them),
//                               FEC sent
// and the program's own lines, as it logged them ("log ..."). Exit 0 when the run completed.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QRegularExpression>
#include <QUdpSocket>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clilog/clilog.h"
#include "support/counting_station.h"
#include "support/fake_relay_server.h"
#include "support/ffmpeg_peer.h"
#include "support/tools.h"
#include "support/video_session.h"

namespace {

using namespace quibo;

struct Options {
  int seconds = 600;
  double loss = 2.0;
  bool fec = true;
  int fec_percentage = 20;
  bool nack = false;
  int jitter_ms = 100;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const auto next = [&](auto& v, auto conv) {
      if (i + 1 >= argc) return false;
      v = conv(argv[++i]);
      return true;
    };
    const auto toInt = [](const char* s) { return std::atoi(s); };
    const auto toDouble = [](const char* s) { return std::atof(s); };
    if (std::strcmp(argv[i], "--seconds") == 0) {
      if (!next(o.seconds, toInt)) return false;
    } else if (std::strcmp(argv[i], "--loss") == 0) {
      if (!next(o.loss, toDouble)) return false;
    } else if (std::strcmp(argv[i], "--fec-percentage") == 0) {
      if (!next(o.fec_percentage, toInt)) return false;
    } else if (std::strcmp(argv[i], "--jitter-ms") == 0) {
      if (!next(o.jitter_ms, toInt)) return false;
    } else if (std::strcmp(argv[i], "--no-fec") == 0) {
      o.fec = false;
    } else if (std::strcmp(argv[i], "--nack") == 0) {
      o.nack = true;
    } else {
      return false;
    }
  }
  return o.seconds > 0 && o.loss >= 0 && o.loss < 100;
}

void runFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

long long sumMatches(const std::vector<std::string>& lines, const QRegularExpression& re) {
  long long sum = 0;
  for (const auto& l : lines) {
    auto it = re.globalMatch(QString::fromStdString(l));
    while (it.hasNext()) sum += it.next().captured(1).toLongLong();
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Options opt;
  if (!parse(argc, argv, opt)) {
    std::fprintf(stderr, "usage: video-soak [--seconds N] [--loss P] [--fec-percentage F] [--no-fec] "
                         "[--nack] [--jitter-ms J]\n");
    return 2;
  }
  clilog::CaptureSink log;

  testsupport::ClipSpec spec;
  spec.seconds = opt.seconds;
  QString err;
  std::printf("making the %d s test clip...\n", opt.seconds);
  std::fflush(stdout);
  const QString clip = testsupport::TestClipPath(spec, &err);
  if (clip.isEmpty()) {
    std::fprintf(stderr, "video-soak: %s\n", qPrintable(err));
    return 1;
  }
  const std::vector<std::string> source = testsupport::SourceFrameMD5s(clip, &err);
  if (source.empty()) {
    std::fprintf(stderr, "video-soak: %s\n", qPrintable(err));
    return 1;
  }

  const quint16 player_port = testsupport::FreeUDPPortPair();
  testsupport::FFmpegRTPDecoder player;
  if (!player.Start(testsupport::ClipSdp(clip), player_port, &err)) {
    std::fprintf(stderr, "video-soak: player: %s\n", qPrintable(err));
    return 1;
  }
  const quint16 station_port = testsupport::FreeUDPPortPair();
  testsupport::CountingStation station;
  if (!station.Start(station_port, player_port)) {
    std::fprintf(stderr, "video-soak: cannot bind the station on %u\n", station_port);
    return 1;
  }

  testsupport::VideoSessionOptions o;
  o.ground_port = station_port;
  o.loss_percent = opt.loss;
  o.fec = opt.fec;
  o.fec_percentage = opt.fec_percentage;
  o.nack = opt.nack;
  o.jitter = std::chrono::milliseconds(opt.jitter_ms);
  o.keep_datagrams = false;
  testsupport::VideoSession session(o);
  if (!session.WaitReady()) {
    std::fprintf(stderr, "video-soak: the kind-5 tunnels did not come up\n");
    return 1;
  }
  if (const std::string e = session.Server().VideoStats().fec_error; !e.empty()) {
    std::fprintf(stderr, "video-soak: %s\n", e.c_str());
    return 1;
  }

  testsupport::FFmpegRTPSender sender;
  testsupport::RTPSendOptions send;
  send.clip = clip;
  send.port = session.SinkPort();
  if (!sender.Start(send, &err)) {
    std::fprintf(stderr, "video-soak: sender: %s\n", qPrintable(err));
    return 1;
  }
  std::printf("streaming %d s: loss %.1f %%, FEC %s, NACK %s, jitter buffer %d ms\n", opt.seconds,
              opt.loss, opt.fec ? "on" : "off", opt.nack ? "on" : "off", opt.jitter_ms);
  std::fflush(stdout);
  QElapsedTimer since;
  since.start();
  while (sender.Running()) {
    runFor(1000);
    if (since.elapsed() / 1000 % 60 == 0) {
      std::printf("%llds: station media %zu, player frames %zu\n",
                  static_cast<long long>(since.elapsed() / 1000), station.Media(),
                  player.FramesSoFar());
      std::fflush(stdout);
    }
    if (since.elapsed() > (opt.seconds + 120) * 1000LL) break;
  }
  const bool finished = !sender.Running() && sender.ExitCode() == 0;
  runFor(2000);  // the jitter buffer and the last repairs drain
  const testsupport::FrameCompleteness frames = testsupport::CompareFrames(source, player.Stop());
  const auto atEnd = session.LastClientStatus();  // a later generation starts its sums anew
  // The client logs its loss lines every 30 s: one more after the stream ended.
  runFor(31000);
  const auto client = session.LastClientStatus();
  const auto sinks = session.SinkStatuses();
  const testsupport::FakeVideoStats server = session.Server().VideoStats();
  session.Stop();

  const std::vector<std::string> lines = log.Messages();
  const std::uint64_t sent = sinks.empty() ? 0 : sinks.back().Packets;
  std::printf("sent_media %llu\n", static_cast<unsigned long long>(sent));
  std::printf("station_media %zu\n", station.Media());
  std::printf("station_lost %lld\n", static_cast<long long>(sent) - static_cast<long long>(station.Media()));
  std::printf("station_late %zu\n", station.Late());
  std::printf("station_datagrams %zu\n", station.Datagrams());
  std::printf("source_frames %zu\nplayer_frames %zu\nplayer_intact %zu\n", frames.source_frames,
              frames.decoded_frames, frames.intact_frames);
  std::printf("player_missed %lld\n",
              sumMatches({player.Stderr().toStdString()}, QRegularExpression("RTP: missed (\\d+) packets")));
  std::string last;
  for (const auto& l : lines) {
    if (l.rfind("[RTP] client SSRC=", 0) == 0) last = l;
  }
  const QRegularExpression totals("total=(\\d+) lost=(\\d+)");
  if (const auto m = totals.match(QString::fromStdString(last)); m.hasMatch()) {
    std::printf("client_total %s\nclient_lost %s\n", qPrintable(m.captured(1)), qPrintable(m.captured(2)));
  }
  std::printf("client_window_lost %lld\n",
              sumMatches(lines, QRegularExpression("server->client loss \\(last \\d+s\\): lost=(\\d+)")));
  if (atEnd && atEnd->RTP.FEC) {
    const auto& f = *atEnd->RTP.FEC;
    std::printf("client_fec_received %llu\nclient_fec_ok %llu\nclient_fec_failed %llu\nclient_fec_skipped %llu\n",
                static_cast<unsigned long long>(f.FECPacketsReceived),
                static_cast<unsigned long long>(f.FECRecoveriesOK),
                static_cast<unsigned long long>(f.FECRecoveriesFailed),
                static_cast<unsigned long long>(f.FECRecoveriesSkipped));
  }
  if (client && client->RTP.NACK) {
    std::printf("client_gaps_detected %llu\nclient_gaps_unrecovered %llu\n",
                static_cast<unsigned long long>(client->RTP.NACK->GapsDetectedCount),
                static_cast<unsigned long long>(client->RTP.NACK->GapsUnrecoveredCount));
  }
  std::printf("server_to_client %zu\nserver_dropped %zu\nserver_dropped_fec %zu\nserver_fec_to_client %zu\n",
              server.to_client, server.dropped, server.dropped_fec, server.fec_to_client);
  std::size_t generations = 0;
  for (const auto& l : lines) {
    if (l.rfind("Registered with server", 0) == 0) ++generations;
  }
  std::printf("registrations %zu\n", generations);
  for (const auto& l : lines) {
    if (l.rfind("[RTP] server->client loss", 0) == 0 || l.rfind("[RTP] client SSRC=", 0) == 0 ||
        l.find("FEC") != std::string::npos) {
      std::printf("log %s\n", l.c_str());
    }
  }
  if (!finished) std::fprintf(stderr, "video-soak: the sender did not finish: %s\n", sender.Stderr().constData());
  return finished ? 0 : 1;
}
