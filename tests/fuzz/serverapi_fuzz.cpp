// Fuzzes the cloud API client's pure decoders: the first byte picks a 2xx reply record, the
// non-2xx body, the access token's claim, the time text or the path-segment escape.
// Aborts when a decoder breaks its own promises (error sentinel, body cut, text form).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serverapi/codec.h"
#include "serverapi/errors.h"
#include "serverapi/path.h"
#include "cliconfig/context.h"

using namespace quibo;
using namespace quibo::serverapi;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

template <typename R>
void CheckDecode(const R& r) {
  if (!r) Check(r.error().Is(ErrDecodeResponse));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the decoder, the rest is its input.
  const std::uint8_t pick = data[0] % 12;
  ByteView body(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  switch (pick) {
    case 0: CheckDecode(DecodeLoginInitResponse(body)); break;
    case 1: CheckDecode(DecodeTokenPair(body)); break;
    case 2: CheckDecode(DecodeMeResponse(body)); break;
    case 3: CheckDecode(DecodeOrgList(body)); break;
    case 4: CheckDecode(DecodeDeploymentList(body)); break;
    case 5: CheckDecode(DecodeConnectionInfo(body)); break;
    case 6: CheckDecode(DecodeAssetList(body)); break;
    case 7: CheckDecode(DecodeSDImportResult(body)); break;
    case 8: {
      APIError e = DecodeAPIError(500, "/me", body);
      Check(e.Body.size() <= kMaxErrorBody && text.substr(0, e.Body.size()) == e.Body);
      const std::string msg = e.Error();
      Check(msg.rfind("/me: ", 0) == 0);
      Check(e.Message.empty() ? msg.size() <= 5 + 14 + 200 + 3 : msg.size() > e.Message.size());
      Check(APIStatus(e.AsError().Wrap("ctx")) == 500);
      break;
    }
    case 9: (void)cliconfig::OrgIDFromToken(std::string(text)); break;
    case 10:
      if (auto t = ParseRFC3339(text)) Check(t->nanos >= 0 && t->nanos < 1000000000);
      break;
    default: {
      const std::string seg = EscapePathSegment(text);
      Check(seg.find('/') == std::string::npos && seg.find('?') == std::string::npos);
      break;
    }
  }
  return 0;
}
