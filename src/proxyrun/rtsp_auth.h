#pragma once

// The drone camera's RTSP address as the user typed it, and the RTSP client authentication of
// the camera auto-pull: WWW-Authenticate challenges are parsed, Digest (MD5, qop "auth" or none)
// is preferred over Basic, and every value the camera sends that is later written back inside
// double quotes is refused when it holds a control character or a double quote.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace quibo::proxyrun {

struct DroneRTSPAddr {
  std::string hostPort;  // what the relay dials; an IPv6 host in square brackets
  std::string path;      // percent-decoded; empty when the URL has none
  std::string user;
  std::string pass;
};

// "host:port" or "rtsp://[user:pass@]host:port[/path]"; blank input gives an empty address and
// no error. Error texts never echo a password.
Result<DroneRTSPAddr> ParseDroneRTSPAddr(std::string_view raw);

Result<void> rejectControlChars(std::string_view s);
Result<void> rejectHeaderReflectionHazards(std::string_view s);

class rtspAuthState {
 public:
  const std::string& scheme() const { return scheme_; }  // "basic" or "digest"
  const std::string& realm() const { return realm_; }
  const std::string& nonce() const { return nonce_; }
  const std::string& opaque() const { return opaque_; }
  const std::string& qop() const { return qop_; }  // "auth" or empty
  std::uint32_t nc() const { return nc_; }

  // The Authorization value for one request; raises the nonce count for Digest with qop.
  Result<std::string> authorizationHeader(std::string_view method, std::string_view uri,
                                          std::string_view user, std::string_view pass);
  std::string digestHeader(std::string_view method, std::string_view uri, std::string_view user,
                           std::string_view pass, std::string_view cnonce, std::uint32_t nc) const;

 private:
  friend Result<rtspAuthState> newRTSPAuthState(std::string_view challenges);
  std::string scheme_, realm_, nonce_, opaque_, qop_;
  std::uint32_t nc_ = 0;
};

// challenges: the values of every WWW-Authenticate header of one reply, joined by line feeds.
Result<rtspAuthState> newRTSPAuthState(std::string_view challenges);

std::pair<std::string, std::string> splitAuthScheme(std::string_view challenge);
std::map<std::string, std::string> parseAuthParams(std::string_view text);
std::string md5Hex(std::string_view s);
Result<std::string> randomHex(int n);

}  // namespace quibo::proxyrun
