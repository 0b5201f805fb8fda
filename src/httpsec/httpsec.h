#pragma once

// Security headers for the program's local HTTP pages (the sign-in callback listener).

#include <functional>
#include <string_view>
#include <utility>

#include "httpsec/response.h"

namespace quibo::httpsec {

inline constexpr std::string_view kReferrerPolicyHeader = "Referrer-Policy";
inline constexpr std::string_view kReferrerPolicy = "strict-origin-when-cross-origin";

// A handler of one request: reads the request, fills in the response.
template <typename Request>
using Handler = std::function<void(const Request&, Response&)>;

// Sets the security headers on a response; used by the middleware and by the listener's own
// answers that no handler builds (malformed requests).
void SetSecurityHeaders(Response& w);

// Wraps a handler so that every response carries the security headers. They are set before the
// wrapped handler runs.
template <typename Request>
Handler<Request> ResponseHeaderMiddleware(Handler<Request> next) {
  return [next = std::move(next)](const Request& r, Response& w) {
    SetSecurityHeaders(w);
    if (next) next(r, w);
  };
}

}  // namespace quibo::httpsec
