/*
 * Turns requests to the loopback listener into a page for the browser and a result for the waiting
 * sign-in. The handler checks that a code is there, that a state is there and that the state
 * matches, in that order, then writes one page and offers one result, failed or not. Requests for
 * other paths get a page but offer nothing, so a stray one does not end the wait.
 */
#include <string>
#include <utility>

#include "cliauth/loopback.h"
#include "cliauth/pages.h"

namespace quibo::cliauth {

namespace {

void HandleCallback(const std::string& expected, const std::function<void(LoopbackResult)>& offer,
                    const Request& r, httpsec::Response& w) {
  std::string code = FirstValue(r.Query, "code");
  std::string state = FirstValue(r.Query, "state");
  std::string pickup = FirstValue(r.Query, "pickup");
  LoopbackResult result;
  if (code.empty()) {
    WriteErrorPage(w, 400, kMissingCodeMessage);
    result.Err = Error(ErrMissingCode);
  } else if (state.empty()) {
    WriteErrorPage(w, 400, kMissingStateMessage);
    result.Err = Error(ErrMissingState);
  } else if (state != expected) {
    WriteErrorPage(w, 403, kStateMismatchMessage);
    result.Err = Error(ErrStateMismatch);
  } else {
    WriteSuccessPage(w);
    result.Handle = std::move(code);
    result.State = std::move(state);
    result.Pickup = std::move(pickup);
  }
  offer(std::move(result));
}

}  // namespace

httpsec::Handler<Request> CallbackRouter(std::string expected_state,
                                         std::function<void(LoopbackResult)> offer) {
  httpsec::Handler<Request> route = [expected = std::move(expected_state),
                                     offer = std::move(offer)](const Request& r,
                                                               httpsec::Response& w) {
    if (r.Path == "/callback") {
      HandleCallback(expected, offer, r, w);
    } else {
      WriteErrorPage(w, 404, kNotFoundMessage);
    }
  };
  // The wrap goes around the whole route, so the not-found page passes through the middleware too.
  return httpsec::ResponseHeaderMiddleware(std::move(route));
}

}  // namespace quibo::cliauth
