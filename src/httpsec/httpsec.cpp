/*
 * Puts the referrer policy on a response, replacing an earlier value.
 */
#include "httpsec/httpsec.h"

#include <string>

namespace quibo::httpsec {

void SetSecurityHeaders(Response& w) {
  w.SetHeader(kReferrerPolicyHeader, std::string(kReferrerPolicy));
}

}  // namespace quibo::httpsec
