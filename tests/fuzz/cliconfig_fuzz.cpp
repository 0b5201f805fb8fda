// config.json and credentials.json content: decoding never fails loudly, and what decodes
// writes back and decodes to the same records.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json_writer.h"
#include "cliconfig/internal.h"

using namespace quibo;
using namespace quibo::cliconfig;

namespace {

std::string Encode(const std::function<void(JsonWriter&)>& f) {
  JsonWriter w(JsonStyle::Indented);
  f(w);
  Result<std::string> out = w.Finish();
  return out ? *out : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  detail::Decoded<Context> ctx = detail::DecodeContext(in);
  if (!ctx.err) {
    const std::string text = Encode([&](JsonWriter& w) { detail::EncodeContext(w, ctx.value); });
    detail::Decoded<Context> again = detail::DecodeContext(text);
    if (again.err || !(again.value == ctx.value)) std::abort();
    detail::migrate(ctx.value);
    if (ctx.value.Servers.empty() || ctx.value.ActiveServer.empty()) std::abort();
  }

  detail::CredsFile creds = detail::parseCreds(in);
  // A file that cannot be read yields nothing, or a save would treat its tokens as absent.
  if (creds.unreadable && (!creds.servers.empty() || !(creds.legacy == Tokens{}))) std::abort();
  for (const auto& [name, t] : creds.servers) {
    Result<std::string> blob = detail::EncodeTokensCompact(t);
    if (!blob) continue;  // a year the text form cannot hold
    detail::Decoded<Tokens> back = detail::DecodeTokens(*blob);
    if (back.err || !(back.value == t)) std::abort();
  }
  (void)OrgIDFromToken(std::string(in));
  return 0;
}
