// The generation's side of detection frames: arming and disarming the grab on the relay
// server's messages.

#include <QFile>
#include <QNetworkAccessManager>
#include <QUdpSocket>

#include "clilog/clilog.h"
#include "clilog/format.h"
#include "protocol/messages.h"
#include "proxyrun/detection_grab.h"
#include "proxyrun/proxyrun.h"

namespace quibo::proxyrun {
namespace {

// Works on a state that was never armed too, since each pointer is tested first. The grab is
// stopped before its SDP file is removed, so no new run can start on a missing file. The counters
// and the HTTP manager are kept for the next arming.
void stopDetectionGrabLocked(DetectionState& d) {
  d.armed = false;
  if (d.grab) d.grab->Stop();
  if (d.scope) d.scope->Cancel();
  d.scope.reset();
  d.conn.reset();
  if (!d.sdpPath.isEmpty()) QFile::remove(d.sdpPath);
  d.sdpPath.clear();
  d.grab.reset();
}

}  // namespace

// Arming again replaces the running grab. Because the old one is torn down first, a failure below
// leaves the state disarmed and is reported to the server as grab unavailable.
void Proxy::startDetectionGrab(const protocol::DetectionArmParams& params) {
  DetectionState& d = *det_;
  stopDetectionGrabLocked(d);
  auto unavailable = [this] {
    (void)sendV2Control(protocol::Packet{
        protocol::TypeDetectionStatus, sessionID_,
        protocol::SerializeDetectionStatus({protocol::DetectionReasonGrabUnavailable, 0, 0})});
  };

  auto conn = std::make_unique<QUdpSocket>();
  conn->connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(media_.detectionPort));
  if (conn->state() != QAbstractSocket::ConnectedState) {
    clilog::Logf("[DETECT] grab arm failed (udp): %s", conn->errorString().toStdString());
    unavailable();
    return;
  }
  auto sdp = writeTempSDP(QStringLiteral("detection-grab"),
                          loopbackSDP("Detection", media_.detectionPort, videoPayloadType(),
                                      sdpVideoCodec(rtpOpts_.RTPCodec)));
  if (!sdp) {
    clilog::Logf("[DETECT] grab arm failed (sdp): %v", sdp.error());
    unavailable();
    return;
  }
  if (!detectIngestURL_.empty() && !d.http) d.http = std::make_unique<QNetworkAccessManager>();

  // The state is filled in only once the socket and the SDP file exist, so armed never stands for
  // a half-built grab.
  d.sdpPath = *sdp;
  d.scope = scope_->NewChild();
  d.conn = std::move(conn);
  d.armed = true;

  DetectionEnv env;
  env.clock = &clock_;
  env.sessionID = sessionID_;
  env.apiKey = apiKey_;
  env.ingestURL = detectIngestURL_;
  env.media = media_;
  env.http = d.http.get();
  // A pointer into the state, so the counts run on across re-arming.
  env.counters = &d.counters;
  env.sendControl = [this](std::uint8_t type, Bytes payload) {
    return sendV2Control(protocol::Packet{type, sessionID_, std::move(payload)});
  };
  d.grab = std::make_unique<DetectionGrab>(std::move(env), d.scope, d.sdpPath, params);
  d.grab->Start();
  clilog::Logf("[session=%08x] Detection grab ARMED (cadence=%dms, maxEdge=%d, q=%d)", sessionID_,
               params.CadenceMs, params.MaxLongEdge, params.JPEGQuality);
}

void Proxy::stopDetectionGrab() {
  stopDetectionGrabLocked(*det_);
  clilog::Logf("[session=%08x] Detection grab DISARMED", sessionID_);
}

// The grab goes before the HTTP manager, because it holds a plain pointer to the manager and may
// have an upload in flight on it.
void Proxy::closeDetection() {
  stopDetectionGrabLocked(*det_);
  det_->http.reset();
}

}  // namespace quibo::proxyrun
