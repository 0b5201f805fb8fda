/*
 * Turns errors from cloud calls, camera pulls and the relay engine into short sentences for the
 * user. Cloud errors are sorted by kind, then by HTTP status and the call that failed; camera and
 * relay errors are matched on their text. In each function the first rule that fits returns, so
 * the order of the checks decides the wording.
 */
#include "quibo-gui/shell/reasons.h"

#include <QRegularExpression>
#include <QString>
#include <optional>

#include "serverapi/errors.h"

namespace quibo::gui {

std::string hostPortOf(const std::string& url) {
  std::string s = url;
  for (const char* scheme : {"https://", "http://"}) {
    if (s.rfind(scheme, 0) == 0) {
      s = s.substr(std::string(scheme).size());
      break;
    }
  }
  if (const std::size_t slash = s.find('/'); slash != std::string::npos) s.resize(slash);
  return s;
}

std::string plainCloudReason(const Error& err, const std::string& server, CloudCall call) {
  const std::string where = hostPortOf(server);
  if (serverapi::IsNetworkError(err)) {
    if (err.Is(serverapi::ErrTimeout) || err.Is(serverapi::ErrDeadlineExceeded)) {
      return "The cloud at " + where + " did not answer in time";
    }
    // Reached, but the answer never came: the sign-in's last step may be the one lost.
    if (call == CloudCall::browserSignIn && err.Message().find("closed") != std::string::npos) {
      return "The cloud closed the connection before answering";
    }
    return "Cannot reach the cloud at " + where;
  }
  const std::optional<int> code = serverapi::APIStatus(err);
  // Neither a network error nor an HTTP status: the error's own message is shown.
  if (!code) return err.Message();
  const std::string http = " (HTTP " + std::to_string(*code) + ")";
  // Both sign-in calls must be handled before the general codes: a 404 means an invalid code for
  // pasteSignIn, but an unknown item for other. 429 is left out so that it reaches the "busy" line
  // below.
  if (call == CloudCall::pasteSignIn && *code >= 400 && *code < 500 && *code != 429) {
    return "That code is not valid or was already used";
  }
  if (call == CloudCall::browserSignIn && *code >= 400 && *code < 500 && *code != 429) {
    return "The cloud turned the sign-in down" + http;
  }
  if (*code == 401) return "The cloud turned the sign-in down" + http;
  if (*code == 403) return "This account may not use that" + http;
  if (*code == 404 && call == CloudCall::connectionInfo) {
    return "This deployment has no relay yet" + http;
  }
  if (*code == 404) return "The cloud does not know that" + http;
  if (*code == 429) return "The cloud is busy, try again shortly" + http;
  if (*code >= 500) return "The cloud failed to answer" + http;
  return "The cloud refused the request" + http;
}

std::string plainCameraReason(const std::string& technical) {
  const QString t = QString::fromStdString(technical);
  const auto has = [&](const char* pattern) {
    return t.contains(QRegularExpression(QString::fromLatin1(pattern),
                                         QRegularExpression::CaseInsensitiveOption));
  };
  // The word boundaries keep a longer number such as 14010 from counting as a 401.
  if (has("\\b401\\b|unauthori[sz]ed")) {
    return "The camera refused the user name or pass phrase (401)";
  }
  if (has("\\b404\\b|not found")) return "The camera has no stream at that path (404)";
  if (has("connection refused")) return "The camera refused the connection";
  if (has("timed? ?out|timeout|deadline")) return "The camera did not answer in time";
  if (has("host not found|no such host|resolve")) return "The camera's address does not resolve";
  if (has("connection reset|remote host closed|closed")) return "The camera closed the connection";
  return technical;
}

std::string plainRelayReason(const std::string& technical) {
  if (technical.find("resolve server") != std::string::npos) {
    return "The relay server's name does not resolve";
  }
  // Both spellings are needed: "address already in use" does not contain "address in use".
  if (technical.find("address in use") != std::string::npos ||
      technical.find("already in use") != std::string::npos) {
    return "Another program holds a local port the relay needs";
  }
  // Unlike plainCameraReason, an unmatched text is not passed through.
  return "The relay stopped with an error";
}

}  // namespace quibo::gui
