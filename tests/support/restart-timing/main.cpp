// restart-timing: how long a user loses telemetry and video when the relay server or the camera
// restarts, or the link to the server drops out, with the program's own periods (keepalive,
// silence, back-off), in one process.
//
//   restart-timing --fault relay-instant|relay-forget|relay-1s|relay-45s|camera-30s|
//                          dropout-3s|dropout-8s|dropout-20s|dropout
//                  [--down-seconds N] [--after-seconds N] [--player ffmpeg|ffplay]
//                  [--idle] [--no-rtsp-station] [--field-link] [--log-file PATH]
//
// The fake relay server bridges both sides with one video port, the operator's, as the demo's
// fake cloud does. The simulator's drone sends MAVLink to the drone-side engine, which pulls the
// simulator's RTSP camera over TCP as the desktop program does; the operator-side engine sends
// MAVLink to a UDP socket (the ground station) and writes the video to a counting station that
// passes it on to `ffmpeg -i video.sdp` (the demo's SDP, ffplay's decoder) writing framemd5 rows,
// or with --player ffplay to ffplay itself as the demo starts it (an offscreen window), its
// decoded frames counted by a showinfo filter. ffmpeg gives up on an input that sent nothing for
// 10 s (it flushes its decoder and ends); ffplay reads on.
//
// A second ground station plays `ffmpeg -rtsp_transport tcp -i rtsp://<operator's RTSP
// listener>/stream` for the whole run (not with --no-rtsp-station). The camera serves one client
// at a time and the drone side stands its camera pull down while a ground station's RTSP session
// is open, so with it the SDP player only gets video while that session is gone.
//
// --idle: only the drone-side engine, registered and waiting for an operator that never comes;
// no tunnel, no player, no ground station.
//
// --field-link (where tests/support/field_link.h is, as root): the relay is fake-cloud
// --relay-host on the far end of a scripts/fieldlink rig (2mbit up, 60 ms each way, 1 % loss
// each way); a drop-out is the rig's `dropout on|off`, relay-instant its relay down and up. The
// fake's records are in the other process then: the registration counts print "-".
//
// Faults, after a warm-up with MAVLink and decoded frames flowing (--idle: registered):
//   relay-instant  the server goes down and comes up again at once on the same ports
//   relay-forget   a restart in no time: the server forgets every session, its sockets stay
//   relay-1s       the server is down N s (default 1), then up on the same ports
//   relay-45s      the same, N default 45
//   camera-30s     the camera stops N s (default 30), then listens again on the same port
//   dropout-3s, dropout-8s, dropout-20s, dropout   the link drops out for N s (default 3, 8,
//                 20; for dropout --down-seconds): nothing reaches the server and nothing leaves
//                 it, UDP or TCP, and no socket is refused; the server keeps every
//                 registration, pairing and tunnel
// Then it watches --after-seconds (default 60) and prints, one "key value" a line:
//   mavlink_ms / rtp_ms   from the return to the first MAVLink datagram at the ground station
//                 and the first RTP datagram at the station that follow a pause of 500 ms or more
//                 ("none": nothing came; "unbroken": it never paused)
//   frame_ms      from the return to the first frame the player decoded once the RTP was back
//   gaps_*        the pauses of 500 ms or more from 5 s before the fault on: start+length, ms
//                 from the return
//   playing       yes when the player still decodes in the last 10 s without a restart
//   frames_*, mavlink_*, rtp_*   counts; player_bad_cseq, player_too_late, player_timed_out:
//                 its complaints about a new RTP session and a silent input; player_last: its
//                 last lines
//   rtsp_kept     yes when the one RTSP ground station process decoded frames after the return
//                 and in the last 10 s; rtsp_* its counts, rtsp_ms its return, rtsp_last its
//                 last lines
//   new_generations_relay/client   REGISTERs after the fault from a control socket (sender
//                 port) other than the one before; repeated_registrations_relay/client those
//                 from the same socket again
//   registered_ms_relay/client   from the return to the first "Registered with server" the
//                 engine logged after the fault
//   camera_pulls  connections the camera accepted after the fault (each one RTSP session)
//   server_video_tunnels, server_video_requests, server_video_refused   the fake's video state
//   relay_rtp_tunnels, client_rtp_tunnels   the engines' last status snapshots
//   log_*         the engines' lines, repeats not collapsed, tagged r (relay) or c (client):
//                 since the fault, the most repeated since then (log_top count text), ERROR lines
//                 and the last ones
// Exit 0 when the run completed, 1 when the set-up failed, 2 on bad options.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clilog/clilog.h"
#include "simulator/camera_sim.h"
#include "simulator/drone.h"
#include "simulator/rtsp_server.h"
#include "support/counting_station.h"
#include "support/fake_relay_server.h"
#include "support/ffmpeg_peer.h"
#include "support/linux_peer.h"
#include "support/rtsp_session.h"
#include "support/runner_thread.h"
#include "support/udp_peer.h"

#if __has_include("support/field_link.h")
#include "support/fake_cloud_relay.h"
#include "support/field_link.h"
#define RESTART_TIMING_FIELD_LINK 1
#else
#define RESTART_TIMING_FIELD_LINK 0
#endif

namespace {

using namespace quibo;
using namespace std::chrono_literals;

constexpr std::uint32_t kSession = 0x47A1B2C3;
const std::string kKey = "restart-timing-key";
// A pause in a stream at least this long is the outage; what follows it is the return.
constexpr qint64 kGapMs = 500;
constexpr qint64 kTailMs = 10000;

struct Options {
  std::string fault;
  int down_seconds = -1;
  int after_seconds = 60;
  bool ffplay = false;
  bool idle = false;
  bool rtsp_station = true;
  bool field_link = false;
  std::string log_file;  // every engine line, with the run's clock in ms before it
};

bool isDropout(const std::string& fault) { return fault.rfind("dropout", 0) == 0; }

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--idle") == 0) {
      o.idle = true;
      continue;
    }
    if (std::strcmp(argv[i], "--no-rtsp-station") == 0) {
      o.rtsp_station = false;
      continue;
    }
    if (RESTART_TIMING_FIELD_LINK && std::strcmp(argv[i], "--field-link") == 0) {
      o.field_link = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    if (std::strcmp(argv[i], "--fault") == 0) {
      o.fault = argv[++i];
    } else if (std::strcmp(argv[i], "--down-seconds") == 0) {
      o.down_seconds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--after-seconds") == 0) {
      o.after_seconds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--log-file") == 0) {
      o.log_file = argv[++i];
    } else if (std::strcmp(argv[i], "--player") == 0) {
      const std::string p = argv[++i];
      if (p != "ffmpeg" && p != "ffplay") return false;
      o.ffplay = p == "ffplay";
    } else {
      return false;
    }
  }
  const std::map<std::string, int> defaults = {
      {"relay-instant", 0}, {"relay-forget", 0}, {"relay-1s", 1},     {"relay-45s", 45},
      {"camera-30s", 30},   {"dropout-3s", 3},   {"dropout-8s", 8},   {"dropout-20s", 20},
      {"dropout", -1}};
  const auto known = defaults.find(o.fault);
  if (known == defaults.end()) return false;
  if (o.down_seconds < 0) o.down_seconds = known->second;
  if (o.down_seconds < 0) return false;  // dropout needs --down-seconds
  if (o.idle && o.fault == "camera-30s") return false;
  if (o.field_link && !isDropout(o.fault) && o.fault != "relay-instant") return false;
  return o.after_seconds > kTailMs / 1000;
}

std::string loopback(quint16 port) { return "127.0.0.1:" + std::to_string(port); }

// Arrival times of one stream (ms on the run's clock) and where it came back after the fault.
struct Arrivals {
  std::vector<qint64> at;

  void add(qint64 now, std::size_t n = 1) { at.insert(at.end(), n, now); }
  std::size_t since(qint64 from) const {
    std::size_t n = 0;
    for (qint64 t : at) n += t >= from ? 1 : 0;
    return n;
  }
  // The first arrival at or after `from` that follows a pause of kGapMs; nullopt with *unbroken
  // set when some came after `from` but none after a pause.
  std::optional<qint64> back(qint64 from, bool* unbroken) const {
    *unbroken = false;
    for (std::size_t i = 0; i < at.size(); ++i) {
      if (at[i] < from) continue;
      *unbroken = true;
      if (i == 0 || at[i] - at[i - 1] >= kGapMs) {
        *unbroken = false;
        return at[i];
      }
    }
    return std::nullopt;
  }
  // The pauses of kGapMs or more that began at or after `from`: "start+length" in ms from `zero`.
  std::string gaps(qint64 from, qint64 zero) const {
    std::string out;
    for (std::size_t i = 1; i < at.size(); ++i) {
      if (at[i - 1] >= from && at[i] - at[i - 1] >= kGapMs) {
        out += " " + std::to_string(at[i - 1] - zero) + "+" + std::to_string(at[i] - at[i - 1]);
      }
    }
    return out.empty() ? " none" : out;
  }
};

// The engines' lines as the output (the window, the run log) gets them.
// Each line is tagged with the engine whose thread wrote it: 'r' relay, 'c' client, '?' other.
struct LogLine {
  qint64 at = 0;
  char side = '?';
  std::string text;
};

struct LogTap {
  std::mutex mu;
  std::vector<LogLine> lines;
  const QElapsedTimer* clock = nullptr;
  std::atomic<const QThread*> relay{nullptr};
  std::atomic<const QThread*> client{nullptr};

  void add(std::string_view line) {
    const QThread* t = QThread::currentThread();
    const char side = t == relay.load() ? 'r' : t == client.load() ? 'c' : '?';
    std::lock_guard lock(mu);
    lines.push_back({clock->elapsed(), side, std::string(line)});
  }
  std::vector<LogLine> copy() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// The ground station's player on the operator's video port, from the demo's SDP: ffmpeg writing
// one framemd5 row per decoded frame on its standard output, or ffplay, whose showinfo filter
// logs one line per decoded frame (its standard error joins its standard output).
class Player {
 public:
  explicit Player(bool ffplay) : ffplay_(ffplay) {}
  bool Start(quint16 port, QString* error) {
    if (!dir_.isValid()) {
      *error = "no temporary folder";
      return false;
    }
    const QString sdp = dir_.filePath("video.sdp");
    QFile f(sdp);
    const QByteArray text = QStringLiteral(
                                "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=Quibo demo\nc=IN IP4 127.0.0.1\n"
                                "t=0 0\nm=video %1 RTP/AVP 96\na=rtpmap:96 H264/90000\n"
                                "a=fmtp:96 packetization-mode=1\n")
                                .arg(port)
                                .toUtf8();
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) {
      *error = "cannot write " + sdp;
      return false;
    }
    f.close();
    bool started = false;
    if (ffplay_) {
      proc_.SetEnv("SDL_VIDEODRIVER", "offscreen");
      proc_.SetEnv("SDL_AUDIODRIVER", "dummy");
      started = proc_.Start("sh", {"-c",
                                   "exec ffplay -hide_banner -nostats -loglevel info "
                                   "-protocol_whitelist file,udp,rtp -vf showinfo -i \"$0\" 2>&1",
                                   sdp});
    } else {
      started = proc_.Start("ffmpeg", {"-hide_banner", "-nostdin", "-nostats", "-protocol_whitelist",
                                       "file,udp,rtp", "-i", sdp, "-map", "0:v:0", "-fps_mode",
                                       "passthrough", "-flush_packets", "1", "-f", "framemd5", "-"});
    }
    if (!started) {
      *error = "the player did not start: " + proc_.Error();
      return false;
    }
    return testsupport::WaitUntil(
        [&] { return !proc_.Running() || testsupport::UDPPortBound(port); }, 10000) &&
           proc_.Running();
  }
  // Counts the rows written since the last call as frames decoded now.
  void Poll(qint64 now, Arrivals& frames) {
    const QByteArray more = proc_.StdoutFrom(offset_);
    const qsizetype end = more.lastIndexOf('\n');
    if (end < 0) return;
    std::size_t n = 0;
    for (const QByteArray& line : more.left(end).split('\n')) {
      if (ffplay_ ? isFrameInfo(line) : !line.isEmpty() && !line.startsWith('#')) ++n;
    }
    offset_ += end + 1;
    if (n > 0) frames.add(now, n);
  }
  bool Running() const { return proc_.Running(); }
  // What the player said, without the frame lines.
  QByteArray Said() const {
    if (!ffplay_) return proc_.Stderr();
    QByteArray out;
    for (const QByteArray& line : proc_.Stdout().split('\n')) {
      if (!line.contains("Parsed_showinfo")) out += line + '\n';
    }
    return out;
  }
  void Kill() { proc_.Kill(); }

 private:
  static bool isFrameInfo(const QByteArray& line) {
    return line.contains("showinfo") && line.contains("] n:");
  }

  bool ffplay_ = false;
  QTemporaryDir dir_;
  testsupport::LinuxPeer proc_;
  qint64 offset_ = 0;
};

struct Camera {
  std::unique_ptr<testsupport::RunnerThread> thread;
  // Connections accepted by the running camera, as of its last picture, and by the ones before.
  std::shared_ptr<std::atomic<std::uint64_t>> clients;
  std::uint64_t earlier = 0;

  // The simulator's camera on listen ("127.0.0.1:0" for any port); its address, "" on failure.
  std::string Start(const std::string& listen) {
    thread = std::make_unique<testsupport::RunnerThread>();
    clients = std::make_shared<std::atomic<std::uint64_t>>(0);
    testsupport::RunnerThread* t = thread.get();
    t->Start([t, listen, c = clients](const ScopePtr& scope) {
      simulator::CameraSimOptions o;
      o.onListening = [t](const std::string& a) { t->SetListening(a); };
      o.onSent = [c](ByteView, std::uint64_t, const simulator::RTSPServer& srv) {
        c->store(srv.Status().clients);
      };
      return simulator::runCameraSim(scope, listen, o);
    });
    return t->WaitListening();
  }
  std::uint64_t Clients() const { return earlier + (clients ? clients->load() : 0); }
  void Stop() {
    thread.reset();
    if (clients) earlier += clients->load();
    clients.reset();
  }
};

// The RTSP ground station: one `ffmpeg -rtsp_transport tcp` on the operator's RTSP listener for
// the whole run, one framemd5 row per decoded frame; it never reconnects on its own.
class RTSPStation {
 public:
  bool Start(const QString& url, QString* error) {
    if (!proc_.Start("ffmpeg", {"-hide_banner", "-nostdin", "-nostats", "-rtsp_transport", "tcp",
                                "-i", url, "-map", "0:v:0", "-fps_mode", "passthrough",
                                "-flush_packets", "1", "-f", "framemd5", "-"})) {
      *error = "the RTSP ground station did not start: " + proc_.Error();
      return false;
    }
    started_ = true;
    return true;
  }
  void Poll(qint64 now, Arrivals& frames) {
    if (!started_) return;
    const QByteArray more = proc_.StdoutFrom(offset_);
    const qsizetype end = more.lastIndexOf('\n');
    if (end < 0) return;
    std::size_t n = 0;
    for (const QByteArray& line : more.left(end).split('\n')) {
      if (!line.isEmpty() && !line.startsWith('#')) ++n;
    }
    offset_ += end + 1;
    if (n > 0) frames.add(now, n);
  }
  bool Running() const { return started_ && proc_.Running(); }
  QByteArray Said() const { return started_ ? proc_.Stderr() : QByteArray(); }
  void Kill() { proc_.Kill(); }

 private:
  testsupport::LinuxPeer proc_;
  bool started_ = false;
  qint64 offset_ = 0;
};

// The engines, each on a thread of its own as EnginePair runs them, but either one alone and
// with the threads known to the log tap.
class Engines {
 public:
  ~Engines() { Stop(); }
  void StartRelay(proxyrun::Config cfg, LogTap& tap) {
    cfg.OnStatus = [this](proxyrun::ProxyStatus st) {
      std::lock_guard lock(mu_);
      relay_status_ = std::move(st);
    };
    relay_.reset(QThread::create([this, cfg = std::move(cfg)] { (void)proxyrun::Start(relay_scope_, cfg); }));
    tap.relay = relay_.get();
    relay_->start();
  }
  void StartClient(clientrun::Config cfg, LogTap& tap) {
    cfg.OnStatus = [this](clientrun::ClientStatus st) {
      std::lock_guard lock(mu_);
      client_status_ = std::move(st);
    };
    client_.reset(QThread::create([this, cfg = std::move(cfg)] { (void)clientrun::Start(client_scope_, cfg); }));
    tap.client = client_.get();
    client_->start();
  }
  std::optional<proxyrun::ProxyStatus> LastRelayStatus() const {
    std::lock_guard lock(mu_);
    return relay_status_;
  }
  std::optional<clientrun::ClientStatus> LastClientStatus() const {
    std::lock_guard lock(mu_);
    return client_status_;
  }
  void Stop() {
    relay_scope_->Cancel();
    client_scope_->Cancel();
    if (relay_) relay_->wait();
    if (client_) client_->wait();
  }

 private:
  ScopePtr relay_scope_ = Scope::NewRoot();
  ScopePtr client_scope_ = Scope::NewRoot();
  std::unique_ptr<QThread> relay_;
  std::unique_ptr<QThread> client_;
  mutable std::mutex mu_;
  std::optional<proxyrun::ProxyStatus> relay_status_;
  std::optional<clientrun::ClientStatus> client_status_;
};

std::string lastLines(const QByteArray& text, int n, const char* key = "player_last") {
  QList<QByteArray> lines = text.split('\n');
  while (!lines.isEmpty() && lines.back().trimmed().isEmpty()) lines.pop_back();
  std::string out;
  for (qsizetype i = std::max<qsizetype>(0, lines.size() - n); i < lines.size(); ++i) {
    out += std::string(key) + " " + lines[i].toStdString() + "\n";
  }
  return out;
}

// Prints the return of a stream, ms from `from`; gives its time.
std::optional<qint64> printBack(const char* key, const Arrivals& a, qint64 from) {
  bool unbroken = false;
  const std::optional<qint64> t = a.back(from, &unbroken);
  if (t) {
    std::printf("%s %lld\n", key, static_cast<long long>(*t - from));
  } else {
    std::printf("%s %s\n", key, unbroken ? "unbroken" : "none");
  }
  return t;
}

// Registrations after the first `from` of every REGISTER the fake received: of one role, those
// from another sender port than the registration before (a new control socket, a new
// generation) and those from the same one again.
struct RegistrationCounts {
  std::size_t fresh = 0;
  std::size_t repeated = 0;
};

RegistrationCounts countRegistrations(const std::vector<testsupport::FakeRegistration>& regs,
                                      std::size_t from, std::uint8_t role) {
  RegistrationCounts c;
  std::optional<quint16> last;
  for (std::size_t i = 0; i < regs.size(); ++i) {
    if (regs[i].role != role) continue;
    if (i >= from) {
      if (last && *last == regs[i].port) {
        ++c.repeated;
      } else {
        ++c.fresh;
      }
    }
    last = regs[i].port;
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Options opt;
  if (!parse(argc, argv, opt)) {
    std::fprintf(stderr,
                 "usage: restart-timing --fault relay-instant|relay-forget|relay-1s|relay-45s|"
                 "camera-30s|dropout-3s|dropout-8s|dropout-20s|dropout [--down-seconds N "
                 "(dropout: required)] [--after-seconds N (more than 10)] [--player ffmpeg|ffplay] "
                 "[--idle (not with camera-30s)] [--no-rtsp-station] [--field-link (dropouts, "
                 "relay-instant)] [--log-file PATH]\n");
    return 2;
  }
  const bool station = opt.rtsp_station && !opt.idle;
  QElapsedTimer clock;
  clock.start();
  LogTap tap;
  tap.clock = &clock;
  clilog::SetOutput([&tap](std::string_view line) { tap.add(line); });
  // Collapsed, one engine's line can stand for the other's identical one (both log "Registered
  // with server" within the same second) and reach the tap from this thread.
  clilog::CollapseRepeats(false);
  const auto fail = [&](const std::string& why) {
    clilog::SetOutput({});
    std::fprintf(stderr, "restart-timing: %s\n", why.c_str());
    return 1;
  };

  Arrivals mavlink, rtp, frames, rtspFrames;
  QUdpSocket gcs;
  if (!gcs.bind(QHostAddress(QHostAddress::LocalHost), 0)) return fail("cannot bind the ground station");
  QObject::connect(&gcs, &QUdpSocket::readyRead, &gcs, [&] {
    while (gcs.hasPendingDatagrams()) {
      gcs.receiveDatagram();
      mavlink.add(clock.elapsed());
    }
  });

  const quint16 playerPort = testsupport::FreeUDPPortPair();
  Player player(opt.ffplay);
  QString err;
  if (!opt.idle && !player.Start(playerPort, &err)) return fail("player: " + err.toStdString());
  const quint16 stationPort = testsupport::FreeUDPPortPair();
  testsupport::CountingStation countingStation;
  if (!countingStation.Start(stationPort, playerPort)) return fail("cannot bind the station");
  std::size_t stationSeen = 0;

  Camera camera;
  const std::string cameraAddr = camera.Start("127.0.0.1:0");
  if (cameraAddr.empty()) return fail("the camera did not start");

  testsupport::FakeRelayServer server;
  server.SetSessionKey(kSession, kKey);
  const quint16 endpointPort = testsupport::FreeUDPPort();
  testsupport::FakeBridgeConfig bridge;
  bridge.client_local_port = endpointPort;
  bridge.client_target = loopback(gcs.localPort());
  server.EnableBridge(bridge);
  testsupport::FakeVideoConfig video;
  video.client_local_ports = {stationPort};  // the demo's one video port
  // A ground station's SETUPs beside the camera pull, as fake-cloud --relay serves them.
  video.rtsp_ports_from_request = true;
  server.EnableVideo(video);
  server.EnableRTSP();
  std::string relayAddr = loopback(server.Port());
  std::uint32_t session = kSession;
  std::string key = kKey;
#if RESTART_TIMING_FIELD_LINK
  std::unique_ptr<testsupport::FieldLink> link;
  if (opt.field_link) {
    std::string why;
    if (!testsupport::FieldLink::Available(&why)) return fail("no field-link rig here: " + why);
    testsupport::FieldLinkOptions lo;
    lo.up_rate = "2mbit";
    lo.delay_ms = 60;
    lo.loss_pct = 1;
    link = std::make_unique<testsupport::FieldLink>(lo);
    if (!link->Ok()) return fail("field link: " + link->Error());
    if (!link->StartRelay({"--video-port", QString::number(stationPort)})) {
      return fail("field link relay: " + link->Error());
    }
    const testsupport::FakeCloudRelayOptions cloud;
    relayAddr = link->RelayHost().toString().toStdString() + ":" + std::to_string(link->RelayPort());
    session = cloud.session_id;
    key = QByteArray::fromHex(QByteArray::fromStdString(cloud.key_hex)).toStdString();
  }
#endif
  // fake-cloud's bridge gives the operator's MAVLink tunnel its default local port.
  const quint16 clientMavlinkPort = opt.field_link ? testsupport::FakeBridgeConfig{}.client_local_port : endpointPort;

  const quint16 relayListen = testsupport::FreeUDPPort();
  const quint16 droneListen = testsupport::FreeUDPPort();
  testsupport::RunnerThread drone;
  drone.Start([droneListen, relayListen](const ScopePtr& scope) {
    return simulator::RunDroneMAVLink(scope, loopback(droneListen), loopback(relayListen));
  });

  // Both sides as the desktop program configures them; every period its default.
  proxyrun::Config relayCfg;
  relayCfg.RelayAddr = relayAddr;
  relayCfg.SessionID = session;
  relayCfg.APIKey = key;
  relayCfg.MavlinkListen = loopback(relayListen);
  relayCfg.DroneMavlink = loopback(droneListen);
  relayCfg.MavlinkLog = "none";
  relayCfg.NoRecording = true;
  relayCfg.NACKBudgetFrac = 0.2;
  relayCfg.NACKBootstrapPPS = 60;
  relayCfg.AutoPullVideo = true;
  relayCfg.AutoPullTransport = "tcp";
  relayCfg.DroneRTSP = cameraAddr;
  clientrun::Config clientCfg;
  clientCfg.RelayAddr = relayCfg.RelayAddr;
  clientCfg.SessionID = session;
  clientCfg.APIKey = key;
  clientCfg.MavlinkListen = loopback(clientMavlinkPort);
  clientCfg.GCSMavlink = bridge.client_target;
  const quint16 rtspPort = testsupport::FreeTCPPort();
  clientCfg.RTSPListen = loopback(rtspPort);
  clientCfg.MavlinkLog = "none";
  clientCfg.RTPBuffer = 100ms;
  clientCfg.NACKReorderWindow = 75ms;
  clientCfg.FECPayloadType = 124;
  Engines engines;
  engines.StartRelay(relayCfg, tap);
  if (!opt.idle) engines.StartClient(clientCfg, tap);

  RTSPStation rtspStation;
  const auto pump = [&](qint64 ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      const qint64 now = clock.elapsed();
      if (countingStation.Datagrams() > stationSeen) {
        rtp.add(now, countingStation.Datagrams() - stationSeen);
        stationSeen = countingStation.Datagrams();
      }
      if (!opt.idle) player.Poll(now, frames);
      if (station) rtspStation.Poll(now, rtspFrames);
      clilog::TickRepeats();
    }
  };

  // Warm-up: telemetry and decoded video (--idle: the drone side registered), then a few quiet
  // seconds. The RTSP ground station starts once the operator's listener is up.
  const qint64 warmLimit = 90000;
  const auto relaySideUp = [&] {
    return opt.field_link ? engines.LastRelayStatus() && engines.LastRelayStatus()->Server.Connected
                          : server.RegisterCount(1) > 0;
  };
  if (opt.idle) {
    while (clock.elapsed() < warmLimit && !relaySideUp()) pump(100);
  } else {
    while (clock.elapsed() < warmLimit && !engines.LastClientStatus()) pump(100);
    if (station && !rtspStation.Start(QString::fromStdString("rtsp://" + loopback(rtspPort) + "/stream"), &err)) {
      engines.Stop();
      return fail(err.toStdString());
    }
    const auto warm = [&] {
      return (station ? rtspFrames.at.size() : frames.at.size()) >= 60 && !mavlink.at.empty();
    };
    while (clock.elapsed() < warmLimit && !warm()) pump(100);
  }
  std::printf("fault %s\ndown_seconds %d\nafter_seconds %d\nidle %s\nrtsp_station %s\n"
              "field_link %s\n",
              opt.fault.c_str(), opt.down_seconds, opt.after_seconds, opt.idle ? "yes" : "no",
              station ? "yes" : "no", opt.field_link ? "yes" : "no");
  std::printf("warmup_ms %lld\nwarmup_frames %zu\nwarmup_rtsp_frames %zu\nwarmup_mavlink %zu\n",
              static_cast<long long>(clock.elapsed()), frames.at.size(), rtspFrames.at.size(),
              mavlink.at.size());
  std::fflush(stdout);
  const bool warmedUp = opt.idle ? relaySideUp()
                                 : !(station ? rtspFrames : frames).at.empty() && !mavlink.at.empty();
  if (!warmedUp) {
    const auto lines = tap.copy();
    for (std::size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i) {
      std::printf("log_last %c %s\n", lines[i].side, lines[i].text.c_str());
    }
    if (!opt.idle) std::printf("%s", lastLines(player.Said(), 10).c_str());
    std::printf("%s", lastLines(rtspStation.Said(), 10, "rtsp_last").c_str());
    engines.Stop();
    return fail(opt.idle ? "the drone side did not register" : "no telemetry or no video before the fault");
  }
  pump(5000);

  const std::size_t regsBefore = server.Registrations().size();
  const std::uint64_t cameraBefore = camera.Clients();
  const std::size_t rtspFramesBefore = rtspFrames.at.size();
  const qint64 faultAt = clock.elapsed();
  bool upOk = true;
#if RESTART_TIMING_FIELD_LINK
  if (link && isDropout(opt.fault)) {
    upOk = link->Dropout(true);
    pump(opt.down_seconds * 1000LL);
    upOk = link->Dropout(false) && upOk;
  } else if (link) {
    upOk = link->RelayDown() && link->RelayUp();
  } else
#endif
  if (opt.fault == "relay-forget") {
    server.Forget();
  } else if (isDropout(opt.fault)) {
    // Silent: nothing leaves the fake; the drop rule: nothing reaches it (not even recorded as
    // received); the TCP hold: no tunnelled byte passes. Its sockets stay bound, so nothing is
    // ever refused, and it forgets nothing.
    server.SetDropRule([](const testsupport::FakeDatagram&) { return true; });
    server.SetSilent(true);
    server.HoldTcp(true);
    pump(opt.down_seconds * 1000LL);
    server.HoldTcp(false);
    server.SetSilent(false);
    server.SetDropRule({});
  } else if (opt.fault.rfind("relay-", 0) == 0) {
    server.Down();
    pump(opt.down_seconds * 1000LL);
    upOk = server.Up();
  } else {
    camera.Stop();
    pump(opt.down_seconds * 1000LL);
    upOk = camera.Start(cameraAddr) == cameraAddr;
  }
  const qint64 back = clock.elapsed();
  if (!upOk) {
    engines.Stop();
    return fail(opt.field_link ? "the rig did not switch" : "the restarted peer could not bind its old ports");
  }
  pump(opt.after_seconds * 1000LL);
  const qint64 end = clock.elapsed();

  printBack("mavlink_ms", mavlink, back);
  // A frame decoded before the video's return came from what the player still held.
  const std::optional<qint64> rtpBack = printBack("rtp_ms", rtp, back);
  const std::size_t firstNew =
      rtpBack ? frames.at.size() - frames.since(*rtpBack) : frames.at.size();
  if (firstNew < frames.at.size()) {
    std::printf("frame_ms %lld\n", static_cast<long long>(frames.at[firstNew] - back));
  } else {
    std::printf("frame_ms none\n");
  }
  std::printf("gaps_mavlink%s\n", mavlink.gaps(faultAt - 5000, back).c_str());
  std::printf("gaps_rtp%s\n", rtp.gaps(faultAt - 5000, back).c_str());
  std::printf("gaps_frames%s\n", frames.gaps(faultAt - 5000, back).c_str());
  const std::size_t tailFrames = frames.since(end - kTailMs);
  std::printf("playing %s\n", tailFrames > 0 && player.Running() ? "yes" : "no");
  std::printf("player %s\nplayer_running %s\n", opt.ffplay ? "ffplay" : "ffmpeg",
              player.Running() ? "yes" : "no");
  std::printf("frames_total %zu\nframes_after_return %zu\nframes_last_10s %zu\n", frames.at.size(),
              frames.since(back), tailFrames);
  std::printf("mavlink_after_return %zu\nmavlink_last_10s %zu\n", mavlink.since(back),
              mavlink.since(end - kTailMs));
  std::printf("rtp_after_return %zu\nrtp_last_10s %zu\n", rtp.since(back), rtp.since(end - kTailMs));

  const QByteArray ffErr = opt.idle ? QByteArray() : player.Said();
  std::printf("player_bad_cseq %lld\nplayer_too_late %lld\nplayer_timed_out %lld\n",
              static_cast<long long>(ffErr.count("bad cseq")),
              static_cast<long long>(ffErr.count("dropping old packet received too late")),
              static_cast<long long>(ffErr.count("Connection timed out")));
  std::printf("%s", lastLines(ffErr, 6).c_str());

  if (station) {
    const std::size_t rtspAfter = rtspFrames.since(back);
    const std::size_t rtspTail = rtspFrames.since(end - kTailMs);
    const bool running = rtspStation.Running();
    std::printf("rtsp_kept %s\n", running && rtspAfter > 0 && rtspTail > 0 ? "yes" : "no");
    printBack("rtsp_ms", rtspFrames, back);
    std::printf("gaps_rtsp%s\n", rtspFrames.gaps(faultAt - 5000, back).c_str());
    std::printf("rtsp_running %s\nrtsp_frames_before_fault %zu\nrtsp_frames_during_fault %zu\n"
                "rtsp_frames_after_return %zu\nrtsp_frames_last_10s %zu\n",
                running ? "yes" : "no", rtspFramesBefore,
                rtspFrames.at.size() - rtspFramesBefore - rtspAfter, rtspAfter, rtspTail);
    std::printf("%s", lastLines(rtspStation.Said(), 6, "rtsp_last").c_str());
  } else {
    std::printf("rtsp_kept -\n");
  }

  const auto regs = server.Registrations();
  const RegistrationCounts relayRegs = countRegistrations(regs, regsBefore, 1);
  const RegistrationCounts clientRegs = countRegistrations(regs, regsBefore, 2);
  if (opt.field_link) {
    std::printf("new_generations_relay -\nnew_generations_client -\n"
                "repeated_registrations_relay -\nrepeated_registrations_client -\n");
  } else {
    std::printf("new_generations_relay %zu\nnew_generations_client %zu\n", relayRegs.fresh,
                clientRegs.fresh);
    std::printf("repeated_registrations_relay %zu\nrepeated_registrations_client %zu\n",
                relayRegs.repeated, clientRegs.repeated);
  }
  std::printf("camera_pulls %llu\ncamera_clients_total %llu\n",
              static_cast<unsigned long long>(camera.Clients() - cameraBefore),
              static_cast<unsigned long long>(camera.Clients()));

  if (opt.field_link) {
    std::printf("server_stats - (fake-cloud on the far end)\n");
  } else {
    const testsupport::FakeVideoStats vs = server.VideoStats();
    std::printf("server_video_tunnels %zu\nserver_video_requests %zu\nserver_video_refused %zu\n",
                vs.tunnels.size(), vs.requests, vs.refused);
    const testsupport::FakeRTSPStats rs = server.RTSPStats();
    std::printf("server_rtsp_requests %zu\nserver_rtsp_pairs %zu\nserver_rtsp_pairs_closed %zu\n",
                rs.requests, rs.pairs, rs.pairs_closed);
  }
  const auto relaySt = engines.LastRelayStatus();
  const auto clientSt = engines.LastClientStatus();
  std::printf("relay_rtp_tunnels %d\nclient_rtp_tunnels %lld\n", relaySt ? relaySt->RTP.TunnelCount : -1,
              clientSt ? static_cast<long long>(clientSt->RTP.TunnelCount) : -1LL);
  std::printf("relay_connected %s\nclient_connected %s\n",
              relaySt && relaySt->Server.Connected ? "yes" : "no",
              clientSt && clientSt->Server.Connected ? "yes" : "no");

  const auto lines = tap.copy();
  std::size_t afterFault = 0, registered = 0;
  std::optional<qint64> registeredAt[2];
  for (const LogLine& l : lines) {
    if (l.at >= faultAt) ++afterFault;
    if (l.text.find("Registered with server") == std::string::npos) continue;
    ++registered;
    const int side = l.side == 'r' ? 0 : l.side == 'c' ? 1 : -1;
    if (side >= 0 && l.at >= faultAt && !registeredAt[side]) registeredAt[side] = l.at;
  }
  for (int side = 0; side < 2; ++side) {
    const char* key = side == 0 ? "registered_ms_relay" : "registered_ms_client";
    if (registeredAt[side]) {
      std::printf("%s %lld\n", key, static_cast<long long>(*registeredAt[side] - back));
    } else {
      std::printf("%s none\n", key);
    }
  }
  std::printf("log_lines_total %zu\nlog_lines_after_fault %zu\nlog_registered %zu\n", lines.size(),
              afterFault, registered);
  if (!opt.log_file.empty()) {
    if (std::FILE* f = std::fopen(opt.log_file.c_str(), "w")) {
      std::fprintf(f, "fault %lld return %lld\n", static_cast<long long>(faultAt),
                   static_cast<long long>(back));
      for (const LogLine& l : lines) {
        std::fprintf(f, "%lld %c %s\n", static_cast<long long>(l.at), l.side, l.text.c_str());
      }
      std::fclose(f);
    }
  }
  // The lines repeated most since the fault, without their stamps (date and time: 27 bytes).
  std::map<std::string, std::size_t> repeats;
  for (const LogLine& l : lines) {
    if (l.at >= faultAt) ++repeats[std::string(1, l.side) + " " + (l.text.size() > 27 ? l.text.substr(27) : l.text)];
  }
  std::vector<std::pair<std::size_t, std::string>> top;
  for (const auto& [l, n] : repeats) top.emplace_back(n, l);
  std::sort(top.rbegin(), top.rend());
  for (std::size_t i = 0; i < top.size() && i < 6; ++i) {
    std::printf("log_top %zu %s\n", top[i].first, top[i].second.c_str());
  }
  for (const LogLine& l : lines) {
    if (l.text.find("ERROR") != std::string::npos) {
      std::printf("log_error %lld %c %s\n", static_cast<long long>(l.at - back), l.side, l.text.c_str());
    }
  }
  for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) {
    std::printf("log_last %c %s\n", lines[i].side, lines[i].text.c_str());
  }
  std::fflush(stdout);

  engines.Stop();
  drone.Stop();
  camera.Stop();
  rtspStation.Kill();
  player.Kill();
  server.Stop();
#if RESTART_TIMING_FIELD_LINK
  if (link) {
    const std::string tail = link->RelayTail(8);
    std::size_t from = 0;
    while (from < tail.size()) {
      const std::size_t nl = tail.find('\n', from);
      const std::size_t to = nl == std::string::npos ? tail.size() : nl;
      std::printf("relay_last %s\n", tail.substr(from, to - from).c_str());
      from = to + 1;
    }
    link.reset();
  }
#endif
  clilog::SetOutput({});
  return 0;
}
