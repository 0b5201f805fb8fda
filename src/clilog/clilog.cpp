#include "clilog/clilog.h"

#include <QDateTime>
#include <cstdio>
#include <mutex>

#include "base/clock.h"

namespace quibo::clilog {

std::atomic<bool> Verbose{false};

namespace {

std::mutex& outMu() {
  static std::mutex mu;
  return mu;
}

Output& current() {
  static Output out;
  return out;
}

void writeStderr(std::string_view line) {
  std::string buf(line);
  buf += '\n';
  std::fwrite(buf.data(), 1, buf.size(), stderr);
  std::fflush(stderr);
}

constexpr std::size_t kStampLen = 26;  // "2006/01/02 15:04:05.000000"

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// One call is one line: a line break or other control byte inside a message (a server's error
// body, a device name) is written as an escape, so it cannot start a line of its own.
void appendEscaped(std::string& out, std::string_view msg) {
  static const char hex[] = "0123456789abcdef";
  for (char ch : msg) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isControl(c)) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
}

}  // namespace

Output SetOutput(Output out) {
  std::lock_guard lock(outMu());
  Output prev = std::move(current());
  current() = std::move(out);
  return prev;
}

std::string Stamp(std::int64_t wall_nanos) {
  std::int64_t ms = wall_nanos / 1'000'000;
  std::int64_t micros = (wall_nanos / 1'000) % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    ms -= 1;
  }
  QDateTime t = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
  char frac[8];
  std::snprintf(frac, sizeof frac, "%06lld", static_cast<long long>(micros));
  return t.toString(QStringLiteral("yyyy/MM/dd hh:mm:ss")).toStdString() + "." + frac;
}

void Log(std::string_view msg) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string line = Stamp(SystemClock().WallNanos());
  line += ' ';
  appendEscaped(line, msg);
  // The lock keeps lines whole and in order across threads; an output must not log itself.
  std::lock_guard lock(outMu());
  if (current()) {
    current()(line);
  } else {
    writeStderr(line);
  }
}

struct CaptureSink::state {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

CaptureSink::CaptureSink() : s_(new state) {
  state* s = s_;
  prev_ = SetOutput([s](std::string_view line) {
    std::lock_guard lock(s->mu);
    s->lines.emplace_back(line);
  });
}

CaptureSink::~CaptureSink() {
  SetOutput(std::move(prev_));
  delete s_;
}

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard lock(s_->mu);
  return s_->lines;
}

std::vector<std::string> CaptureSink::Messages() const {
  std::lock_guard lock(s_->mu);
  std::vector<std::string> out;
  out.reserve(s_->lines.size());
  for (const auto& l : s_->lines) {
    out.push_back(l.size() > kStampLen ? l.substr(kStampLen + 1) : l);
  }
  return out;
}

void CaptureSink::Clear() {
  std::lock_guard lock(s_->mu);
  s_->lines.clear();
}

}  // namespace quibo::clilog
