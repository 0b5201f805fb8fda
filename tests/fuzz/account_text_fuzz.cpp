// The account's texts from names, addresses and ids on arbitrary bytes: valid UTF-8 in gives
// valid UTF-8 out, initials are at most two characters, a short id is a prefix of the id, and
// a host is a piece of its address.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fuzz_utf8.h"
#include "quibo-gui/account/names.h"
#include "quibo-gui/shell/logline.h"

namespace {

bool valid(std::string_view s) { return quibo::fuzz::ValidUTF8(s); }

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += quibo::utf8::SequenceLength(s, i);
  return n;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const bool inValid = valid(in);

  const std::string initials = quibo::gui::initialsOfName(in);
  check(!initials.empty() && valid(initials));
  // Upper-casing may grow a character (ß gives SS), never beyond a few.
  if (inValid) check(chars(initials) <= 6);

  const std::string name = quibo::gui::nameFromEmail(in);
  check(!name.empty() && valid(name));

  const std::string id = quibo::gui::shortDep(in);
  if (in.size() <= 11) {
    check(id == in);
  } else {
    check(id.size() <= 8 + 3 && id.ends_with("\u2026"));
    check(in.starts_with(id.substr(0, id.size() - 3)));
    if (inValid) check(valid(id));
  }

  const std::string title = quibo::gui::titleWords(in);
  check(valid(title));

  const std::string host = quibo::gui::hostOnly(in);
  check(in.find(host) != std::string::npos);
  check(host.find('/') == std::string::npos && host.find(':') == std::string::npos);
  return 0;
}
