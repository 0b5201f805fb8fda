/*
 * Keeps response headers as an ordered list whose names match without regard to case, for setting
 * and lookup alike.
 */
#include "httpsec/response.h"

#include <algorithm>
#include <cctype>

namespace quibo::httpsec {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // A plain char above 0x7F may be negative, which tolower does not accept, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void Response::SetHeader(std::string_view name, std::string value) {
  // Erasing before appending moves a header that is set again to the end.
  Headers.erase(std::remove_if(Headers.begin(), Headers.end(),
                               [&](const auto& h) { return SameName(h.first, name); }),
                Headers.end());
  Headers.emplace_back(std::string(name), std::move(value));
}

const std::string* Response::Header(std::string_view name) const {
  for (const auto& h : Headers) {
    if (SameName(h.first, name)) return &h.second;
  }
  return nullptr;
}

}  // namespace quibo::httpsec
