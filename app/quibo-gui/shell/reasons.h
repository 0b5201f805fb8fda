#pragma once

// Failure lines as the cards show them: the reason first, in plain words; the technical text
// (with its secrets masked) goes to the console and the line's tooltip.

#include <string>

#include "base/error.h"

namespace quibo::gui {

// What was being done when a cloud call failed; it picks the words for the answers that mean
// something particular there.
enum class CloudCall { connectionInfo, pasteSignIn, browserSignIn, other };

// A failed cloud call to server (its URL) in plain words, e.g. "Cannot reach the cloud at
// 127.0.0.1:41533" or "This deployment has no relay yet (HTTP 404)".
std::string plainCloudReason(const Error& err, const std::string& server, CloudCall call);
// Why the camera's RTSP pull last failed, in plain words, from the engine's error text, e.g.
// "The camera refused the user name or pass phrase (401)"; the text itself when no rule fits.
std::string plainCameraReason(const std::string& technical);
// Why a relay engine gave up, in plain words, from its error text.
std::string plainRelayReason(const std::string& technical);
// The host and port of a server URL ("https://a.example:8443/x" -> "a.example:8443").
std::string hostPortOf(const std::string& url);

}  // namespace quibo::gui
