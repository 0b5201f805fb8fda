#pragma once

// The OS credential store, reached through three replaceable functions so tests can plug in a
// store of their own. Every token-store operation calls them through WithKeyringTimeout.

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace quibo::cliconfig {

// The store has no entry for that service and user.
inline constexpr ErrorSentinel ErrNotFound{"secret not found in keyring"};
// The store did not answer within the limit.
inline constexpr ErrorSentinel ErrKeyringTimeout{"timed out"};

inline constexpr char kKeyringService[] = "com.quibocast.cli";
inline constexpr std::chrono::milliseconds kKeyringSetTimeout{3000};

using KeyringGetFn = std::function<Result<std::string>(const std::string& service,
                                                       const std::string& user)>;
using KeyringSetFn = std::function<Result<void>(const std::string& service, const std::string& user,
                                                const std::string& secret)>;
using KeyringDeleteFn =
    std::function<Result<void>(const std::string& service, const std::string& user)>;

struct Keyring {
  KeyringGetFn get;
  KeyringSetFn set;
  KeyringDeleteFn del;
};

// The platform's store: Credential Manager on Windows, the Secret Service (QtKeychain over
// libsecret, no plain-text fallback) elsewhere.
Keyring SystemKeyring();

// Replaces the functions that keyringGet/Set/Delete call (all three must be set) and returns
// the previous ones. Calls already running keep the functions they started with.
Keyring SetKeyring(Keyring k);

Result<std::string> keyringGet(const std::string& service, const std::string& user);
Result<void> keyringSet(const std::string& service, const std::string& user,
                        const std::string& secret);
Result<void> keyringDelete(const std::string& service, const std::string& user);

// The limit WithKeyringTimeout applies; tests shorten it. Returns the previous limit.
std::chrono::milliseconds SetKeyringTimeoutForTesting(std::chrono::milliseconds limit);
std::chrono::milliseconds KeyringTimeout();

// Runs call on a thread of its own and waits for it at most KeyringTimeout(). On time-out the
// result is "timed out after 3s (backend unresponsive)" (ErrKeyringTimeout); the call runs on
// and its late result is dropped.
Result<std::string> WithKeyringTimeout(std::function<Result<std::string>()> call);
Result<void> WithKeyringTimeout(std::function<Result<void>()> call);

}  // namespace quibo::cliconfig
