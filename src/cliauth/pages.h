#pragma once

// The result pages the loopback listener shows in the browser, and the bytes of an answer.

#include <string>
#include <string_view>

#include "httpsec/response.h"

namespace quibo::cliauth {

// Escapes < > & ' " for HTML text and attribute values.
std::string EscapeHTML(std::string_view s);

// Status 200 and the "Signed in" page.
void WriteSuccessPage(httpsec::Response& w);
// The given status and the error page showing message (escaped).
void WriteErrorPage(httpsec::Response& w, int status, std::string_view message);

// The reason phrase of the statuses the listener sends ("Not Found"); "Unknown" otherwise.
std::string_view StatusText(int status);

// An HTTP/1.1 answer with Content-Length and "Connection: close"; head_only leaves out the body
// (a HEAD request).
std::string SerializeResponse(const httpsec::Response& w, bool head_only);

}  // namespace quibo::cliauth
