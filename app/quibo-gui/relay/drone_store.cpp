// The drone-link settings in config.json. An RTSP URL's pass phrase is never in that file: it
// is kept in the credential store, or where the store is off or does not answer, in the
// secrets file of the user alone beside the tokens' file.
#include <QPointer>
#include <QTimer>
#include <QtGlobal>

#include "base/host_port.h"
#include "cliconfig/context.h"
#include "cliconfig/keyring.h"
#include "cliconfig/secrets.h"
#include "clilog/clilog.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

constexpr char kRTSPPassUser[] = "drone-rtsp";

bool keyringOff() { return !qEnvironmentVariableIsEmpty("QUIBO_NO_KEYRING"); }

// Where the user information of a URL's authority sits: [begin, at) with at the "@".
struct UserInfo {
  std::size_t begin = 0, at = std::string::npos;
};

UserInfo userInfoOf(const std::string& url) {
  UserInfo u;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return u;
  u.begin = scheme + 3;
  const std::size_t end = url.find('/', u.begin);
  const std::string authority = url.substr(u.begin, end == std::string::npos ? end : end - u.begin);
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) u.at = u.begin + at;
  return u;
}

}  // namespace

std::pair<std::string, std::string> splitURLPassword(const std::string& url) {
  const UserInfo u = userInfoOf(url);
  if (u.at == std::string::npos) return {"", url};
  const std::size_t colon = url.find(':', u.begin);
  if (colon == std::string::npos || colon > u.at) return {"", url};
  return {url.substr(colon + 1, u.at - colon - 1), url.substr(0, colon) + url.substr(u.at)};
}

std::string joinURLPassword(const std::string& url, const std::string& pass) {
  const UserInfo u = userInfoOf(url);
  if (u.at == std::string::npos || pass.empty()) return url;
  const std::size_t colon = url.find(':', u.begin);
  if (colon != std::string::npos && colon < u.at) return url;
  return url.substr(0, u.at) + ":" + pass + url.substr(u.at);
}

namespace {

// The stored pass phrase: the credential store's, else the secrets file's.
std::optional<std::string> loadRTSPPass() {
  if (!keyringOff()) {
    Result<std::string> pass = cliconfig::WithKeyringTimeout(
        [] { return cliconfig::keyringGet(cliconfig::kKeyringService, kRTSPPassUser); });
    if (pass) return *pass;
  }
  Result<std::string> file = cliconfig::LoadSecret(kRTSPPassUser);
  if (file) return *file;
  return std::nullopt;
}

// Keeps pass (empty: none) and returns why it could not be kept, or "" when it was.
std::string storeRTSPPass(const std::string& pass) {
  std::string storeErr;
  if (!keyringOff()) {
    Result<void> r = cliconfig::WithKeyringTimeout([pass]() -> Result<void> {
      if (pass.empty()) return cliconfig::keyringDelete(cliconfig::kKeyringService, kRTSPPassUser);
      return cliconfig::keyringSet(cliconfig::kKeyringService, kRTSPPassUser, pass);
    });
    if (r || (pass.empty() && r.error().Is(cliconfig::ErrNotFound))) {
      // The store holds it now: an older copy in the file goes.
      if (Result<void> gone = cliconfig::SaveSecret(kRTSPPassUser, ""); !gone) {
        clilog::Logf("[drone-cfg] remove pass phrase file copy: %v", gone.error());
      }
      return "";
    }
    storeErr = r.error().Message();
  }
  Result<void> f = cliconfig::SaveSecret(kRTSPPassUser, pass);
  if (f) {
    if (!storeErr.empty() && !pass.empty()) {
      clilog::Logf("[drone-cfg] credential store: %s; RTSP pass phrase kept in %s", storeErr,
                   cliconfig::SecretsFilePath());
    }
    return "";
  }
  const std::string why = storeErr.empty() ? f.error().Message()
                                           : "credential store: " + storeErr + "; file: " + f.error().Message();
  clilog::Logf("[drone-cfg] save: %s", why);
  return why;
}

}  // namespace

DroneLink loadDroneLink(std::optional<std::string>* storedPass) {
  DroneLink d;
  Result<cliconfig::Context> c = cliconfig::LoadContext();
  if (!c) return d;
  if (c->VideoMode == "sink") d.videoMode = "sink";
  if (c->RTPSinkPort != 0) d.rtpSinkPort = std::to_string(c->RTPSinkPort);
  if (!c->RTPCodec.empty()) d.rtpCodec = c->RTPCodec;
  // The codec as the drop-down shows it, so that building the form changes nothing.
  d.rtpCodec = codecWord(d.rtpCodec);

  const std::string m = trimmed(c->DroneMavlink);
  std::string r = trimmed(c->DroneRTSP);
  if (m.empty() && r.empty()) return d;
  if (userInfoOf(r).at != std::string::npos && splitURLPassword(r).first.empty()) {
    if (std::optional<std::string> pass = loadRTSPPass()) {
      r = joinURLPassword(r, *pass);
      if (storedPass) *storedPass = *pass;
    }
  }

  std::string mh, mp, rh, rp;
  if (SplitHostPort(m, mh, mp) && SplitHostPort(r, rh, rp) && mh == rh && mp == kDroneMavPort &&
      isIPv4(mh)) {
    d.droneIP = mh;
    d.droneRTSPPort = rp;
    return d;
  }
  d.droneAdv = true;
  d.droneMav = m;
  d.droneRTSPManual = r;
  return d;
}

std::string saveDroneLink(const DroneLink& d, std::optional<std::string>& storedPass) {
  auto [pass, bare] = splitURLPassword(droneRTSPAddr(d));
  std::string problem;
  if (storedPass != pass) {
    problem = storeRTSPPass(pass);
    if (problem.empty()) storedPass = pass;
  }
  if (Result<cliconfig::Context> loaded = cliconfig::LoadContext(); !loaded) {
    clilog::Logf("[drone-cfg] load for save: %v", loaded.error());
    return problem;
  }
  Result<cliconfig::Context> saved =
      cliconfig::UpdateContext([&](cliconfig::Context& c) -> Result<void> {
        c.DroneMavlink = droneMavAddr(d);
        c.DroneRTSP = bare;
        c.VideoMode = d.videoMode;
        c.RTPSinkPort = rtpSinkPortNum(d);
        c.RTPCodec = codecWord(d.rtpCodec);
        return {};
      });
  if (!saved) clilog::Logf("[drone-cfg] save: %v", saved.error());
  return problem;
}

void loadDroneConfig(Ui& ui) {
  if (!ui.relay) return;
  ui.relay->storedRTSPPass.reset();
  ui.relay->link = loadDroneLink(&ui.relay->storedRTSPPass);
}

void saveDroneConfig(Ui& ui) {
  if (!ui.relay || !droneCfgValid(ui.role, ui.relay->link)) return;
  const std::string problem = saveDroneLink(ui.relay->link, ui.relay->storedRTSPPass);
  if (problem == ui.relay->passProblem) return;
  ui.relay->passProblem = problem;
  // The card says whether the pass phrase is kept; the rebuild waits for the focus to settle.
  QPointer<Ui> u(&ui);
  QTimer::singleShot(0, &ui, [u] {
    if (u) u->refreshRelayLeft();
  });
}

}  // namespace quibo::gui
