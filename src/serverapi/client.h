#pragma once

// The cloud API client: one blocking request routine over QNetworkAccessManager and the
// operations built on it.
//
// A call runs on the calling thread with an event loop of its own and returns when the reply is
// complete, so it belongs on a background thread, never on the GUI thread. A client is made per
// task (New) and used by that task only.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>

#include "base/bytes.h"
#include "base/result.h"
#include "base/scope.h"
#include "serverapi/errors.h"
#include "serverapi/records.h"

namespace quibo::serverapi {

// The overall limit of one request: connection, headers and body together.
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};
// Label that browser sign-in sends as ExchangeRequest::UserAgent.
inline constexpr std::string_view kDesktopClientLabel = "quibo-desktop";

// What bounds one call besides the client's own limit: a scope whose cancellation ends the
// request, and a deadline. Either may be unset. Failing either gives a NetworkError
// (ErrCanceled, ErrDeadlineExceeded).
struct CallContext {
  ScopePtr scope;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // A context that ends d from now, optionally tied to a scope.
  static CallContext WithTimeout(std::chrono::milliseconds d, ScopePtr scope = nullptr);
};

// Settings of the HTTP transport. Each request makes its own QNetworkAccessManager on the calling
// thread, so a Client can be copied to any thread.
struct HTTPTransport {
  std::chrono::milliseconds Timeout = kRequestTimeout;
};

// Reads a 2xx reply's body into the caller's record (see codec.h).
using Decoder = std::function<Result<void>(ByteView body)>;

struct Client {
  std::string BaseURL;                       // without trailing "/"; may carry a path prefix
  std::optional<HTTPTransport> HTTPClient;   // unset: a fresh transport with kRequestTimeout
  std::string AccessToken;                   // sent as a bearer token when non-empty
  std::string UserAgent;                     // empty: DefaultUserAgent()

  std::string userAgent() const;

  // The JSON request routine: checks the base URL, then runs Do1. json_body is the encoded body
  // (an encoding failure is returned as "marshal request body: %w"); nullopt sends no body.
  // decode may be empty when the reply's body is not read.
  Result<void> Do(const CallContext& ctx, std::string_view method, std::string_view path,
                  const std::optional<Result<std::string>>& json_body,
                  const Decoder& decode) const;
  // The raw request routine (no base URL check): body bytes or none.
  Result<void> Do1(const CallContext& ctx, std::string_view method, std::string_view path,
                   const std::optional<QByteArray>& body, const Decoder& decode) const;

  // ---- operations ----
  Result<LoginInitResponse> LoginInit(const CallContext& ctx, const std::string& redirect_uri,
                                      const std::string& state) const;
  Result<TokenPair> TokenExchange(const CallContext& ctx, ExchangeRequest req) const;
  Result<TokenPair> TokenExchangePaste(const CallContext& ctx, const std::string& code) const;
  Result<TokenPair> TokenRefresh(const CallContext& ctx, const std::string& refresh_token) const;
  Result<MeResponse> Me(const CallContext& ctx) const;
  Result<std::vector<Org>> ListOrgs(const CallContext& ctx) const;
  Result<void> SwitchOrg(const CallContext& ctx, const std::string& org_id) const;
  Result<std::vector<Deployment>> ListDeployments(const CallContext& ctx,
                                                  const std::string& tenant_id) const;
  Result<ConnectionInfo> GetConnectionInfo(const CallContext& ctx,
                                           const std::string& deployment_id) const;
  Result<std::vector<AssetBrief>> ListSensorAssets(const CallContext& ctx) const;
  Result<SDImportResult> UploadSDCapture(const CallContext& ctx, const std::string& asset_id,
                                         const QByteArray& capture) const;
};

// BaseURL = base_url without its trailing "/"s, the token, a transport with kRequestTimeout.
Client New(std::string_view base_url, std::string access_token);

// "quibo/<version> (<os>/<arch>)", e.g. "quibo/dev (linux/amd64)".
std::string DefaultUserAgent();

}  // namespace quibo::serverapi
