#pragma once

// Signing in through the system browser with a loopback callback, or with a pasted code.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "cliauth/loopback.h"
#include "serverapi/client.h"

namespace quibo::cliauth {

// Opens a URL in the system's browser. The program supplies the launcher (the URL handler lives
// in Qt Gui, which this package does not use) wrapped by GuardedOpener.
using BrowserOpener = std::function<Result<void>(const std::string& url)>;

inline constexpr ErrorSentinel ErrGenerateState{"cliauth: generate state"};
inline constexpr ErrorSentinel ErrUnsafeBrowserURL{"cliauth: refusing to open URL"};
inline constexpr ErrorSentinel ErrEmptyPastedCode{"cliauth: empty pasted code"};

// Fills the span with bytes from a secure random source.
using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;
// The operating system's secure random source.
Result<void> SystemRandom(std::span<std::uint8_t> out);

// 32 lower-case hexadecimal characters from 16 random bytes.
// Failure: "cliauth: generate state: <cause>".
Result<std::string> GenerateState(const RandomSource& random = SystemRandom);

// "http://127.0.0.1:<port>/callback"
std::string CallbackURL(int port);

// Whether a sign-in page address from the server may be handed to the system's URL handler:
// https with a host, or http to a loopback host (127.0.0.0/8, ::1, localhost). Anything else
// (file:, UNC paths, custom handlers, javascript:) fails with ErrUnsafeBrowserURL.
Result<void> CheckBrowserURL(std::string_view url);

// An opener that checks the URL with CheckBrowserURL and only then calls launch.
BrowserOpener GuardedOpener(BrowserOpener launch);

struct LoginOptions {
  ListenerOptions Listener;
  RandomSource Random = SystemRandom;
};

// Browser sign-in: makes a state, starts the loopback listener, asks the server for a sign-in
// page bound to the callback, opens it with opener (when given) and waits for the callback,
// then exchanges the code for a token pair. When the browser cannot be opened the failure and
// the page's address are logged, so the user can open it by hand, and the wait goes on.
// The listener is stopped on every way out. The end of ctx returns ctx's own error
// (serverapi::ErrDeadlineExceeded or serverapi::ErrCanceled) unwrapped.
Result<serverapi::TokenPair> Login(const serverapi::CallContext& ctx,
                                   const serverapi::Client& client, const std::string& factor,
                                   const BrowserOpener& opener, const LoginOptions& opts = {});

// Pasted-code sign-in: trims blanks from the pasted text and exchanges it. An empty code sends
// nothing and fails with ErrEmptyPastedCode.
Result<serverapi::TokenPair> PasteLogin(const serverapi::CallContext& ctx,
                                        const serverapi::Client& client,
                                        std::string_view pasted);

}  // namespace quibo::cliauth
