#pragma once

// The sign-in callback listener: a small HTTP server on 127.0.0.1 with a port the system picks,
// serving on a thread of its own. The browser is sent to "/callback" with the code, the state
// and the pickup handle; the first such call is offered as the result.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "base/result.h"
#include "cliauth/request.h"
#include "httpsec/httpsec.h"

namespace quibo::cliauth {

inline constexpr ErrorSentinel ErrEmptyExpectedState{"cliauth: expected state must be non-empty"};
inline constexpr ErrorSentinel ErrMissingCode{"cliauth: missing code in callback"};
inline constexpr ErrorSentinel ErrMissingState{"cliauth: missing state in callback"};
inline constexpr ErrorSentinel ErrStateMismatch{"cliauth: state mismatch"};
// Prefixes of "cliauth: loopback bind: <cause>" and "cliauth: loopback serve: <cause>".
inline constexpr ErrorSentinel ErrLoopbackBind{"cliauth: loopback bind"};
inline constexpr ErrorSentinel ErrLoopbackServe{"cliauth: loopback serve"};

inline constexpr std::string_view kMissingCodeMessage =
    "Auth callback was missing the code parameter. Sign-in cannot complete from this URL.";
inline constexpr std::string_view kMissingStateMessage =
    "Auth callback was missing the state parameter. Sign-in cannot complete from this URL.";
inline constexpr std::string_view kStateMismatchMessage =
    "Auth callback state didn't match. The request was rejected to protect against CSRF.";
inline constexpr std::string_view kNotFoundMessage =
    "This URL is the Quibo desktop app's local auth listener. Complete sign-in from the link the "
    "app opened.";

struct LoopbackResult {
  std::string Handle;  // the callback's "code"
  std::string State;   // its "state"
  std::string Pickup;  // its "pickup", possibly empty
  std::optional<Error> Err;  // set when the callback or the listener failed (texts then empty)
};

struct ListenerOptions {
  // Time a connection has to deliver its request head before it is closed.
  std::chrono::milliseconds HeaderTimeout{5000};
  // Time answers already written get to reach the browser once Stop is called.
  std::chrono::milliseconds ShutdownGrace{2000};
  // Connections open at once; more are closed at once.
  std::size_t MaxConnections = 32;
};

// The routes of the listener, wrapped by the security-header middleware: exactly "/callback"
// goes to the callback handler, every other path gets the not-found page. Results are handed to
// offer, which must not block.
httpsec::Handler<Request> CallbackRouter(std::string expected_state,
                                         std::function<void(LoopbackResult)> offer);

class LoopbackServer {
 public:
  struct Impl;
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  // Stops the listener.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The TCP port on 127.0.0.1.
  int Port() const;
  // Room for one result; later results are dropped while it is held.
  BoundedQueue<LoopbackResult>& Results();
  // Closes the port at once, gives answers in flight up to ShutdownGrace, then ends the
  // listener's thread. Only the first call has an effect; it returns when the thread has ended.
  void Stop();

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the listener for one sign-in. "cliauth: expected state must be non-empty" for an empty
// state, "cliauth: loopback bind: <cause>" when no port can be had.
Result<std::unique_ptr<LoopbackServer>> StartLoopbackListener(const std::string& expected_state,
                                                              const ListenerOptions& opts = {});

}  // namespace quibo::cliauth
