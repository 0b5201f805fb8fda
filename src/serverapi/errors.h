#pragma once

// The two failures of a cloud call: APIError for a reply outside 200-299 and NetworkError for a
// request that got no reply.
//
// Every operation returns quibo::Result, so its error wraps like any other ("list deployments:
// %w" keeps the sentinel). To keep the reply's status findable after wrapping, an APIError's
// quibo::Error carries a sentinel of its own per status code; APIStatus and the Is* helpers read
// the status back from any wrapped error. A NetworkError's quibo::Error carries the sentinel of
// its cause (ErrDeadlineExceeded, ErrCanceled, ErrTimeout or ErrTransport), so a deadline or a
// cancellation is found with err.Is(...) through every wrap.

#include <optional>
#include <string>

#include "base/error.h"

namespace quibo::serverapi {

// Bytes of a non-2xx reply's body that are kept.
inline constexpr std::size_t kMaxErrorBody = 4096;

inline constexpr ErrorSentinel ErrEmptyBaseURL{"serverapi: empty base URL"};
inline constexpr ErrorSentinel ErrTenantIDRequired{"tenant id required"};
inline constexpr ErrorSentinel ErrDeploymentIDRequired{"deployment id required"};
// "decode response: ..." for a 2xx reply that is not the expected JSON.
inline constexpr ErrorSentinel ErrDecodeResponse{"decode response"};
// "build url: ..." and "build request: ...".
inline constexpr ErrorSentinel ErrBuildURL{"build url"};
inline constexpr ErrorSentinel ErrBuildRequest{"build request"};

// Causes of a NetworkError.
// The caller's deadline passed before the reply was complete.
inline constexpr ErrorSentinel ErrDeadlineExceeded{"context deadline exceeded"};
// The caller's scope was cancelled.
inline constexpr ErrorSentinel ErrCanceled{"context canceled"};
// The client's own overall limit per request (30 s unless set otherwise) passed.
inline constexpr ErrorSentinel ErrTimeout{"serverapi: request timed out"};
// Connection, name resolution, TLS or any other transport failure.
inline constexpr ErrorSentinel ErrTransport{"serverapi: transport failure"};

// A reply with a status outside 200-299.
struct APIError {
  int Code = 0;              // HTTP status
  std::string Endpoint;      // the path as the operation passed it, query included
  std::string Body;          // at most the first kMaxErrorBody bytes of the body
  std::string Message;       // the server's message, when the body carries one
  std::string ServerCode;    // the server's error code, when the body carries the nested form

  // "<endpoint>: <message> (HTTP <code>)", or without a message
  // "<endpoint>: HTTP <code>: <body>" with the body cut to 200 bytes and "…".
  std::string Error() const;
  bool IsAuth() const { return Code == 401; }
  bool IsNotFound() const { return Code == 404; }
  bool IsConflict() const { return Code == 409; }

  // The quibo::Error that carries this reply: its text and the status's sentinel.
  quibo::Error AsError() const;
};

// A request that got no reply.
struct NetworkError {
  quibo::Error Err;  // the cause

  // "network error: <cause>"
  std::string Error() const;
  const quibo::Error& Unwrap() const { return Err; }

  // The quibo::Error with the text above and the cause's sentinel.
  quibo::Error AsError() const;
};

// The status of the APIError that err is or wraps; nullopt for any other error.
std::optional<int> APIStatus(const quibo::Error& err);
bool IsAPIError(const quibo::Error& err);
bool IsAuth(const quibo::Error& err);      // APIError with 401
bool IsNotFound(const quibo::Error& err);  // APIError with 404
bool IsConflict(const quibo::Error& err);  // APIError with 409
// True when err is or wraps a NetworkError (any of its four causes).
bool IsNetworkError(const quibo::Error& err);

// The sentinel that stands for one status (codes outside 0..999 share one sentinel and read back
// as 0).
const ErrorSentinel& StatusSentinel(int code);

}  // namespace quibo::serverapi
