/*
 * Gives cloud failures their texts and lets their kind be read back after wrapping. An API error's
 * status is encoded as the address of a sentinel in one static table: StatusSentinel turns a code
 * into that address, and APIStatus turns the address back into the code. Network errors use four
 * fixed sentinels instead.
 */
#include "serverapi/errors.h"

#include <array>
#include <functional>

#include "clilog/format.h"

namespace quibo::serverapi {
namespace {

constexpr int kStatusCount = 1000;

// One sentinel per status; the index of a sentinel in this table is its status.
struct StatusTable {
  std::array<ErrorSentinel, kStatusCount> sentinels;
  StatusTable() {
    for (auto& s : sentinels) s.text = "serverapi: API error";
  }
};

const StatusTable& statusTable() {
  // Built on first use and never moved; errors hold pointers into it, so its address must stay
  // fixed.
  static const StatusTable table;
  return table;
}

// Cuts s to at most n bytes.
std::string firstBytes(const std::string& s, std::size_t n) {
  return s.size() <= n ? s : s.substr(0, n);
}

}  // namespace

const ErrorSentinel& StatusSentinel(int code) {
  const auto& t = statusTable().sentinels;
  return (code >= 0 && code < kStatusCount) ? t[static_cast<std::size_t>(code)] : t[0];
}

std::string APIError::Error() const {
  if (!Message.empty()) return clilog::Format("%s: %s (HTTP %d)", Endpoint, Message, Code);
  std::string body = Body;
  if (body.size() > 200) body = firstBytes(body, 200) + "\u2026";
  return clilog::Format("%s: HTTP %d: %s", Endpoint, Code, body);
}

quibo::Error APIError::AsError() const { return quibo::Error::New(Error(), &StatusSentinel(Code)); }

std::string NetworkError::Error() const { return "network error: " + Err.Message(); }

quibo::Error NetworkError::AsError() const {
  // A cause with one of the four network sentinels keeps it; any other becomes ErrTransport, so
  // IsNetworkError holds for every result.
  const ErrorSentinel* cause = IsNetworkError(Err) ? Err.Sentinel() : &ErrTransport;
  return quibo::Error::New(Error(), cause);
}

std::optional<int> APIStatus(const quibo::Error& err) {
  const ErrorSentinel* s = err.Sentinel();
  const auto& t = statusTable().sentinels;
  // std::less orders pointers to unrelated objects, which plain < does not guarantee. The
  // subtraction is valid only after this range check.
  std::less<const ErrorSentinel*> before;
  if (s == nullptr || before(s, t.data()) || !before(s, t.data() + t.size())) return std::nullopt;
  return static_cast<int>(s - t.data());
}

bool IsAPIError(const quibo::Error& err) { return APIStatus(err).has_value(); }
// An empty optional never equals a number, so other errors give false.
bool IsAuth(const quibo::Error& err) { return APIStatus(err) == 401; }
bool IsNotFound(const quibo::Error& err) { return APIStatus(err) == 404; }
bool IsConflict(const quibo::Error& err) { return APIStatus(err) == 409; }

bool IsNetworkError(const quibo::Error& err) {
  return err.Is(ErrDeadlineExceeded) || err.Is(ErrCanceled) || err.Is(ErrTimeout) ||
         err.Is(ErrTransport);
}

}  // namespace quibo::serverapi
