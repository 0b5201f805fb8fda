// What the status card says of the drone side while a session relays, and the one-line form of
// a failed start's error.
#include <QRegularExpression>

#include "quibo-gui/kit/qtext.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/shell/reasons.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

// The drone's MAVLink counts as heard while its count grew within this many snapshots (one a
// second).
constexpr int kMavQuietSnapshots = 3;

}  // namespace

std::optional<proxyrun::ProxyStatus> RelayState::proxyStatus() {
  std::lock_guard lock(mu);
  return proxyStat;
}

std::vector<DroneSideLine> droneSideLines(Ui& ui) {
  std::vector<DroneSideLine> out;
  if (!ui.relay || ui.role != "proxy") return out;
  const std::optional<proxyrun::ProxyStatus> st = ui.relay->proxyStatus();
  int quiet = 0;
  {
    std::lock_guard lock(ui.relay->mu);
    quiet = ui.relay->mavQuiet;
  }
  const DroneLink& d = ui.relay->link;
  if (sinkMode(d)) {
    const std::optional<proxyrun::SinkStatus> s = ui.relay->sink();
    if (s && s->Receiving) {
      out.push_back({QStringLiteral("RTP sink: receiving on port %1").arg(s->Port), true, "droneSideVideo", {}});
    } else {
      out.push_back({QStringLiteral("RTP sink: waiting for a stream on port %1").arg(rtpSinkPortNum(d)),
                     false, "droneSideVideo", {}});
    }
  } else if (!st) {
    out.push_back({QStringLiteral("Camera: waiting for the relay's first status"), false, "droneSideVideo", {}});
  } else if (st->RTSP.Pulling || st->RTSP.Connected) {
    out.push_back({QStringLiteral("Camera: RTSP connected"), true, "droneSideVideo", {}});
  } else if (!st->RTSP.PullError.empty()) {
    const QString reason = q(plainCameraReason(cardErrorText(st->RTSP.PullError)));
    out.push_back({(reason.startsWith(QStringLiteral("The camera")) ? reason
                                                                     : QStringLiteral("Camera: ") + reason) +
                       QStringLiteral(" — retrying"),
                   false, "droneSideVideo", q(cardErrorText(st->RTSP.PullError))});
  } else {
    out.push_back({QStringLiteral("Camera: RTSP connecting to ") + q(cardErrorText(droneRTSPAddr(d))), false,
                   "droneSideVideo", {}});
  }
  const std::string mav = droneMavAddr(d);
  if (st && st->MAVLink.ToServer > 0 && quiet < kMavQuietSnapshots) {
    out.push_back({QStringLiteral("Drone MAVLink: receiving from ") + q(mav), true, "droneSideMavlink", {}});
  } else {
    out.push_back({QStringLiteral("Drone MAVLink: nothing heard from ") + q(mav), false, "droneSideMavlink", {}});
  }
  return out;
}

bool droneSideWarn(Ui& ui) {
  if (ui.relayState != "relaying") return false;
  for (const DroneSideLine& l : droneSideLines(ui)) {
    if (!l.well) return true;
  }
  return false;
}

std::string cardErrorText(const std::string& text) {
  QString s = q(text);
  // One line.
  s.replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" "));
  s = s.trimmed();
  // A URL's pass phrase: scheme://user:secret@ -> scheme://user:***@
  static const QRegularExpression userinfo(QStringLiteral("(://[^/\\s:@]*:)[^@\\s/]*@"));
  s.replace(userinfo, QStringLiteral("\\1***@"));
  // Bearer tokens and long hexadecimal or base64 runs (keys, tokens).
  static const QRegularExpression bearer(QStringLiteral("(Bearer )\\S+"), QRegularExpression::CaseInsensitiveOption);
  s.replace(bearer, QStringLiteral("\\1***"));
  static const QRegularExpression longRun(QStringLiteral("[A-Za-z0-9+_=-]{32,}"));
  s.replace(longRun, QStringLiteral("***"));
  return s.toStdString();
}

}  // namespace quibo::gui
