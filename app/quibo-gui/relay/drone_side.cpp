// What the status card says of the drone side while a session relays, and the one-line form of
// a failed start's error.
#include <QDateTime>
#include <QRegularExpression>

#include "quibo-gui/kit/qtext.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/shell/reasons.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

// The MAVLink relay could not be made: the drone's MAVLink goes nowhere, and why. listen is the
// relay's listen address (host:port or :port); the line names its port, the tooltip the rest.
DroneSideLine relayErrorLine(const std::string& error, const std::string& listen) {
  // Masked and put on one line before it can reach the text or the tooltip; the tests below search
  // the raw error instead.
  const QString detail = q(cardErrorText(error));
  // The last colon, so that a bracketed IPv6 host keeps its own: "[::1]:14550" gives 14550,
  // ":14550" gives the same, and a value without a colon is taken whole as the port.
  const std::size_t colon = listen.rfind(':');
  const QString port = q(colon == std::string::npos ? listen : listen.substr(colon + 1));
  QString text;
  // Tested ahead of "listen" because an error can hold both words, and the busy port is the more
  // exact thing to say.
  if (error.find("in use") != std::string::npos) {
    text = QStringLiteral("Drone MAVLink: another program holds port ") + port;
  } else if (error.find("resolve drone address") != std::string::npos) {
    text = QStringLiteral("Drone MAVLink: the drone's address does not resolve");
  } else if (error.find("listen") != std::string::npos) {
    text = QStringLiteral("Drone MAVLink: cannot listen on port ") + port;
  } else {
    text = QStringLiteral("Drone MAVLink: not relayed — ") + detail;
  }
  return {text, false, "droneSideMavlink", detail};
}

// The drone side as the relay sees it: the camera and the drone's MAVLink.
std::vector<DroneSideLine> relaySideLines(Ui& ui) {
  std::vector<DroneSideLine> out;
  const std::optional<proxyrun::ProxyStatus> st = ui.relay->proxyStatus();
  const DroneLink& d = ui.relay->link;
  // Video that flowed and stopped, with the time of its last packet.
  QString stopped;
  // The text stays empty both while video flows and when none has come yet, so an empty one is no
  // proof of video.
  if (st && st->RTP.Video.Seen && !st->RTP.Video.Flowing) {
    stopped = QStringLiteral("no video since ") + clockText(st->RTP.Video.LastWallNanos);
  }
  // Sink mode can be described without a proxy status, so this branch stands before the test for a
  // missing one.
  if (sinkMode(d)) {
    const std::optional<proxyrun::SinkStatus> s = ui.relay->sink();
    if (s && s->Receiving) {
      // The port the sink itself reports; the two lines below use the configured one.
      out.push_back({QStringLiteral("RTP sink: receiving on port %1").arg(s->Port), true, "droneSideVideo", {}});
    } else if (!stopped.isEmpty()) {
      out.push_back({QStringLiteral("RTP sink: ") + stopped + QStringLiteral(" on port %1").arg(rtpSinkPortNum(d)),
                     false, "droneSideVideo", {}});
    } else {
      out.push_back({QStringLiteral("RTP sink: waiting for a stream on port %1").arg(rtpSinkPortNum(d)),
                     false, "droneSideVideo", {}});
    }
  } else if (!st) {
    // The branches after this one read st without a test of their own, so they must stay behind
    // it.
    out.push_back({QStringLiteral("Camera: waiting for the relay's first status"), false, "droneSideVideo", {}});
  } else if ((st->RTSP.Pulling || st->RTSP.Connected) && stopped.isEmpty()) {
    // Counts as well even before the first packet: only video that flowed and then stopped makes a
    // connected camera unwell.
    out.push_back({QStringLiteral("Camera: RTSP connected"), true, "droneSideVideo", {}});
  } else if (st->RTSP.Pulling || st->RTSP.Connected) {
    out.push_back({QStringLiteral("Camera: RTSP connected, ") + stopped, false, "droneSideVideo", {}});
  } else if (!st->RTSP.PullError.empty()) {
    const QString reason = q(plainCameraReason(cardErrorText(st->RTSP.PullError)));
    // A reason that opens with "The camera" needs no "Camera: " before it. Behind the stop time
    // its T is swapped for t, which gives "No video since 10:15:00 · the camera …".
    const bool camera = reason.startsWith(QStringLiteral("The camera"));
    QString text;
    if (!stopped.isEmpty()) {
      // The time first: the reason may be cut, its whole text is in the tooltip.
      text = QStringLiteral("N") + stopped.mid(1) + QStringLiteral(" · ") +
             (camera ? QStringLiteral("t") + reason.mid(1) : reason);
    } else {
      text = (camera ? reason : QStringLiteral("Camera: ") + reason) + QStringLiteral(" — retrying");
    }
    out.push_back({text, false, "droneSideVideo", q(cardErrorText(st->RTSP.PullError))});
  } else {
    const QString addr = q(cardErrorText(droneRTSPAddr(d)));
    out.push_back({stopped.isEmpty() ? QStringLiteral("Camera: RTSP connecting to ") + addr
                                     : QStringLiteral("Camera: ") + stopped + QStringLiteral(" · connecting to ") + addr,
                   false, "droneSideVideo", {}});
  }
  const QString mav = q(droneMavAddr(d));
  const proxyrun::StreamStatus heard = st ? st->MAVLink.FromDrone : proxyrun::StreamStatus{};
  // A relay that could not be made outranks the stream's state, since its error explains the
  // silence.
  if (st && !st->MAVLink.RelayError.empty()) {
    out.push_back(relayErrorLine(st->MAVLink.RelayError, ui.endpoints.relayMavlinkListen));
  } else if (heard.Flowing) {
    out.push_back({QStringLiteral("Drone MAVLink: receiving from ") + mav, true, "droneSideMavlink", {}});
  } else if (heard.Seen) {
    out.push_back({QStringLiteral("Drone MAVLink: nothing heard from ") + mav + QStringLiteral(" since ") +
                       clockText(heard.LastWallNanos),
                   false, "droneSideMavlink", {}});
  } else {
    out.push_back({QStringLiteral("Drone MAVLink: nothing heard from ") + mav, false, "droneSideMavlink", {}});
  }
  return out;
}

// What of the drone side reaches this machine's ground station: the drone's MAVLink once the
// relay has opened its tunnel, the video once it has flowed.
std::vector<DroneSideLine> groundStationLines(Ui& ui) {
  std::vector<DroneSideLine> out;
  const std::optional<clientrun::ClientStatus> cs = ui.relay->clientStatus();
  // Without a status there are no lines, and so nothing for droneSideWarn to warn of.
  if (!cs) return out;
  const clientrun::ClientStreamStatus& mav = cs->MAVLink.FromDrone;
  if (mav.Expected) {
    if (mav.Flowing) {
      out.push_back({QStringLiteral("Drone MAVLink: receiving"), true, "droneSideMavlink", {}});
    } else if (mav.LastWallNanos != 0) {
      // Zero stands for no packet yet and is kept out of this branch: clockText(0) would show the
      // epoch's start as if something had been heard then.
      out.push_back({QStringLiteral("Drone MAVLink: nothing heard since ") + clockText(mav.LastWallNanos), false,
                     "droneSideMavlink", {}});
    } else {
      out.push_back({QStringLiteral("Drone MAVLink: nothing heard yet"), false, "droneSideMavlink", {}});
    }
  }
  const clientrun::ClientStreamStatus& video = cs->RTP.Video;
  if (video.Expected) {
    if (video.Flowing) {
      out.push_back({QStringLiteral("Video: receiving"), true, "droneSideVideo", {}});
    } else {
      out.push_back({QStringLiteral("Video: nothing received since ") + clockText(video.LastWallNanos), false,
                     "droneSideVideo", {}});
    }
  }
  return out;
}

}  // namespace

// Returns a copy made under mu, so the caller reads one consistent snapshot without holding the
// lock; two calls may see different states.
std::optional<proxyrun::ProxyStatus> RelayState::proxyStatus() {
  std::lock_guard lock(mu);
  return proxyStat;
}

std::optional<clientrun::ClientStatus> RelayState::clientStatus() {
  std::lock_guard lock(mu);
  return clientStat;
}

QString clockText(std::int64_t wallNanos) {
  // Nanoseconds become milliseconds by integer division, so 1,500,000,000 gives 1500; the clock is
  // local time, without the date.
  return QDateTime::fromMSecsSinceEpoch(wallNanos / 1'000'000).toString(QStringLiteral("HH:mm:ss"));
}

std::vector<DroneSideLine> droneSideLines(Ui& ui) {
  if (!ui.relay) return {};
  // Any role other than "proxy" gets the ground station's lines.
  return ui.role == "proxy" ? relaySideLines(ui) : groundStationLines(ui);
}

FarSideLook farSideLook(Ui& ui) {
  FarSideLook far;
  // Outside a relaying session the look stays at its defaults, and pathLook then goes by the other
  // states alone.
  if (!ui.relay || ui.relayState != "relaying") return far;
  if (ui.role == "proxy") {
    const std::optional<proxyrun::ProxyStatus> ps = ui.relay->proxyStatus();
    // The only field the proxy side fills: pathLook skips the silent streams for that role.
    far.serverQuiet = ps && ps->Server.Quiet;
    return far;
  }
  const std::optional<clientrun::ClientStatus> cs = ui.relay->clientStatus();
  if (!cs) return far;
  far.serverQuiet = cs->Server.Quiet;
  far.proxyConnected = cs->Server.ProxyUp;
  const clientrun::ClientStreamStatus& mav = cs->MAVLink.FromDrone;
  if (mav.Expected && !mav.Flowing) {
    // Starts in lower case because farSilentLook either puts it after "Field proxy connected · "
    // or raises its first letter itself.
    far.mavlinkSilent = mav.LastWallNanos != 0
                            ? QStringLiteral("drone MAVLink silent since ") + clockText(mav.LastWallNanos)
                            : QStringLiteral("no drone MAVLink yet");
  }
  const clientrun::ClientStreamStatus& video = cs->RTP.Video;
  if (video.Expected && !video.Flowing) {
    // May be set together with mavlinkSilent; pathLook tests MAVLink first, so the video shows
    // only when that branch is not taken.
    far.videoSilent = QStringLiteral("video stopped at ") + clockText(video.LastWallNanos);
  }
  return far;
}

bool droneSideWarn(Ui& ui) {
  // Needed here because droneSideLines does not look at the relay state and would give waiting
  // lines, which are not well, before a session relays.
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
  // Takes everything up to the next space, so short tokens and those with dots are covered too,
  // which the run below would not match.
  s.replace(bearer, QStringLiteral("\\1***"));
  static const QRegularExpression longRun(QStringLiteral("[A-Za-z0-9+_=-]{32,}"));
  // Goes by length alone: a run of 32 characters is masked and one of 31 stays. Slashes, dots and
  // colons end a run, which keeps ordinary addresses and short path parts readable.
  s.replace(longRun, QStringLiteral("***"));
  return s.toStdString();
}

}  // namespace quibo::gui
