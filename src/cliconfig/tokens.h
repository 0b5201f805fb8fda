#pragma once

// The token store: one record per configured server, kept in the OS credential store with
// credentials.json in the configuration folders as the fallback.

#include <string>

#include "base/result.h"
#include "base/time.h"

namespace quibo::cliconfig {

struct Tokens {
  std::string AccessToken;
  std::string RefreshToken;
  quibo::Time AccessExpiresAt = ZeroTime();
  quibo::Time RefreshExpiresAt = ZeroTime();
  std::string UserID;
  std::string UserEmail;

  // 0001-01-01T00:00:00Z, the unset time.
  static quibo::Time ZeroTime();

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// True when the access token is set, its expiry is set and lies after now.
bool IsValid(const Tokens& t, const quibo::Time& now);
bool IsValid(const Tokens& t);

// The tokens of the active server; an empty record when none are stored.
Result<Tokens> LoadTokens();
// The tokens filed under a server's name; an empty record when none are stored. The older
// one-server entry ("default") is read only for the active server, as LoadTokens does.
Result<Tokens> LoadTokensFor(const std::string& server_name);
Result<void> SaveTokens(const Tokens& t);
Result<void> SaveTokensFor(const std::string& server_name, const Tokens& t);
// Removes every configured server's tokens from the credential store and every credentials.json.
Result<void> ClearTokens();

}  // namespace quibo::cliconfig
