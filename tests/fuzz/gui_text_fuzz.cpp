// The console's text rules on arbitrary bytes: line classification, word wrap and truncation
// stay inside their input, and valid UTF-8 in gives valid UTF-8 out.
#include <QByteArray>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_utf8.h"
#include "quibo-gui/kit/textwrap.h"
#include "quibo-gui/shell/logline.h"

namespace {

bool valid(std::string_view s) { return quibo::fuzz::ValidUTF8(s); }

bool valid(const QByteArray& b) { return valid(std::string_view(b.constData(), b.size())); }

void check(bool ok) {
  if (!ok) std::abort();
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without this guard data[0] would be read out of bounds, and size - 1 would turn into a length
  // of -1, which makes QByteArray look for a terminating NUL.
  if (size < 1) return 0;
  const int width = data[0] % 64;
  const QByteArray text(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  const std::string_view in(text.constData(), text.size());
  const bool inValid = valid(in);

  const quibo::gui::logLine line = quibo::gui::parseLogLine(text);
  check(line.lvl == "error" || line.lvl == "warn" || line.lvl == "info");
  // An empty ts or msg passes, since find places an empty needle at 0; src is held only to the
  // UTF-8 check.
  check(contains(in, line.ts) && contains(in, line.msg));
  if (inValid) check(valid(line.ts) && valid(line.src) && valid(line.msg));
  (void)quibo::gui::consoleLineVisible(line, "all", std::string(in.substr(0, 8)));

  // Widths 0 to 7 are held to an 8-byte limit, so width 3 still allows 8-byte pieces.
  const int maximum = width < 8 ? 8 : width;
  for (const QByteArray& piece : quibo::gui::wrapLines(text, width)) {
    check(!piece.isEmpty() && piece.size() <= maximum);
    if (inValid) check(valid(piece));
  }

  const QByteArray cut = quibo::gui::trunc(text, width);
  check(text.startsWith(cut));
  check(cut.size() <= std::max<qsizetype>(width, 0) || cut.size() == text.size());
  // Backing off to a character boundary may cost three bytes at most: at width 10, a four-byte
  // character starting at 7 leaves a 7-byte cut.
  check(text.size() <= width || cut.size() >= width - 3);
  if (inValid) check(valid(cut));
  return 0;
}
