#pragma once

// Name resolution for the engines, asynchronous so that nothing blocks the engine thread.

#include <QHostAddress>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace quibo {

inline constexpr ErrorSentinel ErrResolve{"address does not resolve"};

// Called once, on the thread that asked, with one address or the reason there is none.
using ResolveDone = std::function<void(Result<QHostAddress>)>;
// Resolves a host name or literal address. Engines take one so that tests can replace it.
using Resolver = std::function<void(const std::string& host, ResolveDone done)>;

// The default: a literal is answered at once; a name goes to QHostInfo::lookupHost, and the first
// IPv4 address is preferred. Errors carry ErrResolve.
void SystemResolve(const std::string& host, ResolveDone done);

}  // namespace quibo
