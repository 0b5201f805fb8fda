// Classification and filtering of console lines. Qt Core only: the fuzz build compiles this
// file on its own.
#include <QByteArray>
#include <QString>
#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "quibo-gui/kit/textwrap.h"
#include "quibo-gui/shell/logline.h"

namespace quibo::gui {
namespace {

// A fixed ASCII set, independent of the locale, so bytes of multi-byte characters are never taken
// for blanks.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII lower case: the keywords are ASCII, and other bytes stay as they are.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Full lower case for what a person types into the search box.
std::string lowerText(std::string_view s) {
  // Used on both the search text and the line, so the two fold alike, letters outside ASCII
  // included.
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower().toStdString();
}

// Matches parts of words too: "sign" is found in "assigned". The words are lower case, so s must
// be lowered first.
bool containsAny(const std::string& s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return s.find(w) != std::string::npos; });
}

std::string levelOf(const std::string& lowerMsg) {
  // Errors are tested first, so "retry failed" is an error although "retry" alone is a warning.
  if (containsAny(lowerMsg, {"error", "failed", "refused", "fatal"})) return "error";
  if (containsAny(lowerMsg, {"warn", "retry", "reconnect", "timeout", "degraded"})) return "warn";
  return "info";
}

}  // namespace

// Guesses a source for a line without a tag; lowerMsg must already be lower case.
std::string inferSrc(const std::string& lowerMsg) {
  struct group {
    std::initializer_list<std::string_view> words;
    const char* src;
  };
  // The first matching group wins, so order matters: "client connected to relay" is "net", because
  // that group stands before "relay". The broad words come last for this reason.
  static const group groups[] = {
      {{"rtsp"}, "rtsp"},
      {{"mavlink", "manual_control"}, "mav"},
      {{"keepalive", "tunnel", "rtt", "connected to", "dial"}, "net"},
      {{"deployment"}, "deploy"},
      {{"sign", "browser", "authoriz", "credential", "paste"}, "auth"},
      {{"registered", "waiting for", "proxy", "client", "session", "relay", "bridging"}, "relay"},
  };
  for (const group& g : groups) {
    if (containsAny(lowerMsg, g.words)) return g.src;
  }
  return "app";
}

// Peels the line from the front: stamp, then "[src]" tag, then message. A piece that does not have
// the expected form stays in the message, so odd lines are still shown.
logLine parseLogLine(const QByteArray& raw) {
  std::string_view line(raw.constData(), static_cast<std::size_t>(raw.size()));
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  logLine out;
  std::string_view msg = line;
  // The logger's stamp: "yyyy/mm/dd hh:mm:ss.uuuuuu ". The text from byte 11 on must start on
  // a character boundary, or the time would begin inside a character.
  const QByteArray whole = QByteArray::fromRawData(line.data(), static_cast<qsizetype>(line.size()));
  // The length test comes first, as it makes the fixed positions and substr(11) valid. Only the
  // two slashes are checked, not the digits.
  if (line.size() > 20 && line[4] == '/' && line[7] == '/' && utf8CutPoint(whole, 11) == 11) {
    const std::string_view rest = line.substr(11);
    const std::size_t sp = rest.find(' ');
    // With no blank after the time, the line counts as unstamped and is kept whole.
    if (sp != std::string_view::npos && sp > 0) {
      std::string_view time = rest.substr(0, sp);
      const std::size_t dot = time.find('.');
      if (dot != std::string_view::npos && dot > 0 && dot + 4 < time.size()) {
        const QByteArray t =
            QByteArray::fromRawData(time.data(), static_cast<qsizetype>(time.size()));
        // Keeps three decimals: in "12:34:56.789012" the dot is at 8, so the cut at 12 leaves
        // "12:34:56.789". The cut point is adjusted so as not to split a character.
        time = time.substr(0, static_cast<std::size_t>(utf8CutPoint(t, static_cast<int>(dot + 4))));
      }
      out.ts = std::string(time);
      msg = rest.substr(sp + 1);
    }
  }
  msg = trimSpace(msg);

  if (!msg.empty() && msg.front() == '[') {
    // An unclosed bracket stays part of the message. An empty "[]" is removed and leaves src
    // empty, so the source is inferred below.
    const std::size_t close = msg.find(']', 1);
    if (close != std::string_view::npos) {
      out.src = std::string(msg.substr(1, close - 1));
      msg = trimSpace(msg.substr(close + 1));
    }
  }
  out.msg = std::string(msg);
  // Level and inferred source look at the message alone, so words in the stamp or tag do not
  // influence them.
  const std::string lower = lowerAscii(out.msg);
  out.lvl = levelOf(lower);
  if (out.src.empty()) out.src = inferSrc(lower);
  return out;
}

// Both conditions must hold: the level equals filter, or filter is "all", and the search text
// occurs in the line.
bool consoleLineVisible(const logLine& line, const std::string& filter,
                        const std::string& search) {
  if (filter != "all" && line.lvl != filter) return false;
  const std::string needle = lowerText(trimSpace(search));
  if (needle.empty()) return true;
  // Source and message are searched as one text joined by a blank; the time and level are not
  // searched.
  return lowerText(line.src + " " + line.msg).find(needle) != std::string::npos;
}

// find gives npos when a slash or colon is absent, and substr then keeps the rest:
// "example.org:8443/api" becomes "example.org". The scheme is matched in lower case only.
std::string hostOnly(const std::string& url) {
  std::string_view u = url;
  if (u.substr(0, 8) == "https://") u.remove_prefix(8);
  if (u.substr(0, 7) == "http://") u.remove_prefix(7);
  u = u.substr(0, u.find('/'));
  u = u.substr(0, u.find(':'));
  return std::string(u);
}

int consoleWrapChars(int scrollWidth) {
  // Covers the negative width of a container not laid out yet, which would otherwise end at the
  // minimum of 20.
  if (scrollWidth < 80) return 60;
  // The fraction is cut off and narrow widths are held at 20: a width of 1000 gives 745 / 6.8, so
  // 109 characters, while 300 would give 6 and returns 20.
  return std::max(20, static_cast<int>((scrollWidth - 255) / 6.8));
}

}  // namespace quibo::gui
