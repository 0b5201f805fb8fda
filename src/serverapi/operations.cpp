/*
 * Implements the cloud operations as thin wrappers over the client's request routines. An
 * operation checks and escapes the ids it places in the path, encodes its body if it has one, and
 * hands both to Do with a decoder that fills a local result. The template call holds that pattern
 * for JSON requests; SwitchOrg and UploadSDCapture go to the request routines directly because one
 * has no result and the other sends raw bytes.
 */
#include "clilog/format.h"
#include "serverapi/client.h"
#include "serverapi/codec.h"
#include "serverapi/path.h"

namespace quibo::serverapi {
namespace {

// A Decoder that stores what fn decodes into out.
template <typename T, typename Fn>
Decoder into(T& out, Fn fn) {
  // out is captured by reference, so the Decoder must not outlive it. That holds here because the
  // request routine blocks until the reply is complete and out is a local of the waiting caller.
  return [&out, fn](ByteView body) -> Result<void> {
    auto r = fn(body);
    if (!r) return r.error();
    // Assigned only after a successful decode, so a failed one leaves out untouched.
    out = std::move(*r);
    return {};
  };
}

// body is passed on as a Result that has not been checked: Do reports an encoding failure, so the
// operations need no check of their own. nullopt means that no body is sent.
template <typename T, typename Fn>
Result<T> call(const Client& c, const CallContext& ctx, std::string_view method,
               const std::string& path, const std::optional<Result<std::string>>& body, Fn fn) {
  T out{};
  auto r = c.Do(ctx, method, path, body, into(out, fn));
  if (!r) return r.error();
  return out;
}

// An id as one path segment. "." and ".." would still name a folder after escaping (they are
// unreserved), so they are refused like an empty id.
Result<std::string> segment(const std::string& id) {
  // Given "/tenants/../deployments", BuildURL would clean the path to "/deployments" and address
  // another resource. A slash inside an id needs no refusal, since escaping makes "a/b" into
  // "a%2Fb", still one segment.
  if (id.empty() || id == "." || id == "..") {
    return Error::New(clilog::Format("invalid id %q", id));
  }
  return EscapePathSegment(id);
}

}  // namespace

Result<LoginInitResponse> Client::LoginInit(const CallContext& ctx, const std::string& redirect_uri,
                                            const std::string& state) const {
  return call<LoginInitResponse>(*this, ctx, "POST", "/cli/login/init",
                                 EncodeLoginInitRequest({redirect_uri, state}),
                                 DecodeLoginInitResponse);
}

Result<TokenPair> Client::TokenExchange(const CallContext& ctx, ExchangeRequest req) const {
  // req is a copy, so the default does not reach the caller's record. It must be set before
  // encoding, because the encoder drops an empty factor.
  if (req.Factor.empty()) req.Factor = "google";
  return call<TokenPair>(*this, ctx, "POST", "/cli/token/exchange", EncodeExchangeRequest(req),
                         DecodeTokenPair);
}

Result<TokenPair> Client::TokenExchangePaste(const CallContext& ctx, const std::string& code) const {
  return call<TokenPair>(*this, ctx, "POST", "/cli/token/exchange-paste",
                         EncodeExchangePasteRequest({code}), DecodeTokenPair);
}

Result<TokenPair> Client::TokenRefresh(const CallContext& ctx,
                                       const std::string& refresh_token) const {
  return call<TokenPair>(*this, ctx, "POST", "/cli/token/refresh",
                         EncodeRefreshRequest({refresh_token}), DecodeTokenPair);
}

Result<MeResponse> Client::Me(const CallContext& ctx) const {
  return call<MeResponse>(*this, ctx, "GET", "/me", std::nullopt, DecodeMeResponse);
}

Result<std::vector<Org>> Client::ListOrgs(const CallContext& ctx) const {
  return call<std::vector<Org>>(*this, ctx, "GET", "/api/orgs", std::nullopt, DecodeOrgList);
}

Result<void> Client::SwitchOrg(const CallContext& ctx, const std::string& org_id) const {
  auto seg = segment(org_id);
  if (!seg) return seg.error();
  // With no decoder the reply's body is not read; success means only that the request itself
  // succeeded.
  return Do(ctx, "POST", "/orgs/" + *seg + "/switch", std::nullopt, nullptr);
}

Result<std::vector<Deployment>> Client::ListDeployments(const CallContext& ctx,
                                                        const std::string& tenant_id) const {
  // Tested before segment, which also refuses an empty id but with an error that has no sentinel;
  // this way callers can recognise ErrTenantIDRequired.
  if (tenant_id.empty()) return ErrTenantIDRequired;
  auto seg = segment(tenant_id);
  if (!seg) return seg.error();
  return call<std::vector<Deployment>>(*this, ctx, "GET", "/tenants/" + *seg + "/deployments",
                                       std::nullopt, DecodeDeploymentList);
}

Result<ConnectionInfo> Client::GetConnectionInfo(const CallContext& ctx,
                                                 const std::string& deployment_id) const {
  // As in ListDeployments, the empty id gets its own sentinel ahead of the general check.
  if (deployment_id.empty()) return ErrDeploymentIDRequired;
  auto seg = segment(deployment_id);
  if (!seg) return seg.error();
  return call<ConnectionInfo>(*this, ctx, "GET",
                              "/api/deployments/" + *seg + "/connection-info", std::nullopt,
                              DecodeConnectionInfo);
}

Result<std::vector<AssetBrief>> Client::ListSensorAssets(const CallContext& ctx) const {
  // The query is part of the path text; BuildURL splits it off at the "?".
  return call<std::vector<AssetBrief>>(*this, ctx, "GET", "/web/assets?kind=sensor",
                                       std::nullopt, DecodeAssetList);
}

Result<SDImportResult> Client::UploadSDCapture(const CallContext& ctx, const std::string& asset_id,
                                               const QByteArray& capture) const {
  auto seg = segment(asset_id);
  if (!seg) return seg.error();
  SDImportResult out;
  // Do takes only encoded JSON text, so the capture's bytes go through Do1, and the result
  // handling of call is repeated here.
  auto r = Do1(ctx, "POST", "/web/assets/" + *seg + "/sd-import", capture,
               into(out, DecodeSDImportResult));
  if (!r) return r.error();
  return out;
}

}  // namespace quibo::serverapi
