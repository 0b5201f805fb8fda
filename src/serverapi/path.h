#pragma once

// Building request URLs.

#include <string>
#include <string_view>

#include <QUrl>

#include "base/result.h"

namespace quibo::serverapi {

// An id as one URL path segment: letters, digits and - . _ ~ $ & + : = @ stay, every other byte
// becomes %XX (upper-case hex), so "/" is %2F. "." and ".." themselves become %2E and %2E%2E,
// so an id never names the current or parent folder.
std::string EscapePathSegment(std::string_view id);

// base_url's path joined with the path proper ("." and ".." resolved, repeated "/" folded, a
// trailing "/" kept), then the query (from the first "?" of path, verbatim). "build url: ..."
// when base_url is not an absolute URL.
Result<QUrl> BuildURL(std::string_view base_url, std::string_view path);

}  // namespace quibo::serverapi
