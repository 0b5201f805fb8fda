#pragma once

// The JSON forms of the records and the reading of reply bodies, as pure functions.

#include <string>

#include <QByteArray>

#include "base/bytes.h"
#include "base/result.h"
#include "serverapi/errors.h"
#include "serverapi/records.h"

namespace quibo::serverapi {

Result<std::string> EncodeLoginInitRequest(const LoginInitRequest& r);
Result<std::string> EncodeExchangeRequest(const ExchangeRequest& r);
Result<std::string> EncodeExchangePasteRequest(const ExchangePasteRequest& r);
Result<std::string> EncodeRefreshRequest(const RefreshRequest& r);

// A 2xx reply's body: an empty (or blank) body gives the empty record; anything after the first
// JSON value is ignored; any other failure is "decode response: ..." (ErrDecodeResponse).
Result<LoginInitResponse> DecodeLoginInitResponse(ByteView body);
Result<TokenPair> DecodeTokenPair(ByteView body);
Result<MeResponse> DecodeMeResponse(ByteView body);
Result<std::vector<Org>> DecodeOrgList(ByteView body);                // {"orgs": [...]}
Result<std::vector<Deployment>> DecodeDeploymentList(ByteView body);  // {"deployments": [...]}
Result<ConnectionInfo> DecodeConnectionInfo(ByteView body);
Result<std::vector<AssetBrief>> DecodeAssetList(ByteView body);       // {"assets": [...]}
Result<SDImportResult> DecodeSDImportResult(ByteView body);

// The APIError of a non-2xx reply: body cut to kMaxErrorBody bytes, message and server code
// taken from the nested {"error": {"code", "message"}} form or the flat {"message", "error"} form.
APIError DecodeAPIError(int code, std::string endpoint, ByteView body);

}  // namespace quibo::serverapi
