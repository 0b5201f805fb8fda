// The drone-link settings in config.json. An RTSP URL's pass phrase is kept in the credential
// store, never in the file, unless the store is switched off.
#include <QtGlobal>

#include "base/host_port.h"
#include "cliconfig/context.h"
#include "cliconfig/keyring.h"
#include "clilog/clilog.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/ui.h"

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
  if (!keyringOff() && userInfoOf(r).at != std::string::npos &&
      splitURLPassword(r).first.empty()) {
    Result<std::string> pass = cliconfig::WithKeyringTimeout(
        [] { return cliconfig::keyringGet(cliconfig::kKeyringService, kRTSPPassUser); });
    if (pass) {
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

void saveDroneLink(const DroneLink& d, std::optional<std::string>& storedPass) {
  std::string rtsp = droneRTSPAddr(d);
  if (!keyringOff()) {
    auto [pass, bare] = splitURLPassword(rtsp);
    rtsp = bare;
    if (storedPass != pass) {
      Result<void> r = cliconfig::WithKeyringTimeout([pass = pass]() -> Result<void> {
        if (pass.empty()) return cliconfig::keyringDelete(cliconfig::kKeyringService, kRTSPPassUser);
        return cliconfig::keyringSet(cliconfig::kKeyringService, kRTSPPassUser, pass);
      });
      if (r || (pass.empty() && r.error().Is(cliconfig::ErrNotFound))) {
        storedPass = pass;
      } else {
        clilog::Logf("[drone-cfg] save: %v", r.error());
      }
    }
  }
  if (Result<cliconfig::Context> loaded = cliconfig::LoadContext(); !loaded) {
    clilog::Logf("[drone-cfg] load for save: %v", loaded.error());
    return;
  }
  Result<cliconfig::Context> saved =
      cliconfig::UpdateContext([&](cliconfig::Context& c) -> Result<void> {
        c.DroneMavlink = droneMavAddr(d);
        c.DroneRTSP = rtsp;
        c.VideoMode = d.videoMode;
        c.RTPSinkPort = rtpSinkPortNum(d);
        c.RTPCodec = codecWord(d.rtpCodec);
        return {};
      });
  if (!saved) clilog::Logf("[drone-cfg] save: %v", saved.error());
}

void loadDroneConfig(Ui& ui) {
  if (!ui.relay) return;
  ui.relay->storedRTSPPass.reset();
  ui.relay->link = loadDroneLink(&ui.relay->storedRTSPPass);
}

void saveDroneConfig(Ui& ui) {
  if (!ui.relay || !droneCfgValid(ui.role, ui.relay->link)) return;
  saveDroneLink(ui.relay->link, ui.relay->storedRTSPPass);
}

}  // namespace quibo::gui
