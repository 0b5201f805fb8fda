#include "clilog/clilog.h"

#include <QDateTime>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>

#include "base/clock.h"
#include "clilog/kinds.h"
#include "clilog/repeats.h"

namespace quibo::clilog {

std::atomic<bool> Verbose{false};

namespace {

std::mutex& outMu() {
  static std::mutex mu;
  return mu;
}

// Everything below is guarded by outMu().
Output& current() {
  static Output out;
  return out;
}

const Clock*& clockPtr() {
  static const Clock* c = nullptr;
  return c;
}

const Clock& logClock() {
  const Clock* c = clockPtr();
  return c != nullptr ? *c : SystemClock();
}

Repeats& repeats() {
  static Repeats r;
  return r;
}

Kinds& kinds() {
  static Kinds k;
  return k;
}

RepeatsConfig& repeatsConfig() {
  static RepeatsConfig cfg;
  return cfg;
}

bool& collapsing() {
  static bool on = true;
  return on;
}

// Lines due for the output; reused so that a collapsed repeat costs no allocation.
std::vector<std::string>& dueLines() {
  static std::vector<std::string> v;
  return v;
}

// Every count still pending, identical repeats first, into dueLines().
void flushCountsLocked() {
  repeats().Flush(dueLines());
  kinds().Flush(dueLines());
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

struct CaptureSink::state {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

namespace {

std::vector<CaptureSink::state*>& captures() {
  static std::vector<CaptureSink::state*> v;
  return v;
}

void writeOut(const std::string& stamp, const std::string& text) {
  std::string line = stamp;
  line += ' ';
  line += text;
  if (current()) {
    current()(line);
  } else {
    writeStderr(line);
  }
}

// Writes dueLines() with one stamp and empties it; outMu() held.
void writeDueLocked() {
  std::vector<std::string>& due = dueLines();
  if (due.empty()) return;
  const std::string stamp = Stamp(logClock().WallNanos());
  for (const std::string& text : due) writeOut(stamp, text);
  due.clear();
}

}  // namespace

Output SetOutput(Output out) {
  std::lock_guard lock(outMu());
  flushCountsLocked();
  writeDueLocked();
  Output prev = std::move(current());
  current() = std::move(out);
  return prev;
}

const Clock* SetClock(const Clock* clock) {
  std::lock_guard lock(outMu());
  const Clock* prev = clockPtr();
  clockPtr() = clock;
  return prev;
}

bool CollapseRepeats(bool on) {
  std::lock_guard lock(outMu());
  const bool prev = collapsing();
  if (!on) {
    flushCountsLocked();
    writeDueLocked();
  }
  collapsing() = on;
  return prev;
}

RepeatsConfig SetRepeatsConfig(RepeatsConfig cfg) {
  std::lock_guard lock(outMu());
  flushCountsLocked();
  writeDueLocked();
  RepeatsConfig prev = repeatsConfig();
  repeatsConfig() = cfg;
  repeats() = Repeats(cfg);
  kinds() = Kinds(cfg);
  return prev;
}

void TickRepeats() {
  std::lock_guard lock(outMu());
  const Clock::Steady now = logClock().Now();
  repeats().Due(now, dueLines());
  kinds().Due(now, dueLines());
  writeDueLocked();
}

void FlushRepeats() {
  std::lock_guard lock(outMu());
  flushCountsLocked();
  writeDueLocked();
}

std::string Stamp(std::int64_t wall_nanos) {
  std::int64_t ms = wall_nanos / 1'000'000;
  std::int64_t micros = (wall_nanos / 1'000) % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    ms -= 1;
  }
  // The local date and time change once a second (offset changes included); their text is the
  // dearest part of a line, so each thread keeps the last second's.
  struct secondText {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    std::string text;
  };
  thread_local secondText last;
  const std::int64_t second = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  if (second != last.second) {
    QDateTime t = QDateTime::fromMSecsSinceEpoch(second * 1000, Qt::LocalTime);
    last.text = t.toString(QStringLiteral("yyyy/MM/dd hh:mm:ss")).toStdString();
    last.second = second;
  }
  char frac[8];
  std::snprintf(frac, sizeof frac, "%06lld", static_cast<long long>(micros));
  std::string out;
  out.reserve(kStampLen);
  out += last.text;
  out += '.';
  out += frac;
  return out;
}

void Log(std::string_view msg) { LogOf({}, msg); }

void LogOf(std::string_view kind, std::string_view msg) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string text;
  text.reserve(msg.size());
  appendEscaped(text, msg);
  // The lock keeps lines whole and in order across threads; an output must not log itself.
  std::lock_guard lock(outMu());
  const Clock& clock = logClock();
  if (!captures().empty()) {
    CaptureSink::state* s = captures().back();
    std::lock_guard capLock(s->mu);
    s->lines.push_back(Stamp(clock.WallNanos()) + ' ' + text);
  }
  // The stamp is made only for lines that are written: a collapsed line costs a look-up or two.
  // A repeat of a line written is counted as a repeat; only a line not written yet meets the
  // budget of its kind, and a line left out there is not followed as a repeat.
  if (collapsing()) {
    const Clock::Steady now = clock.Now();
    Repeats& r = repeats();
    Kinds& k = kinds();
    std::vector<std::string>& due = dueLines();
    const bool repeat = r.Counted(text, now, due);
    if (now >= k.NextDue()) k.Due(now, due);
    if (!repeat && (kind.empty() || k.Offer(kind, text, now, due))) r.Add(text, text, now, due);
  } else {
    dueLines().push_back(std::move(text));
  }
  writeDueLocked();
}

CaptureSink::CaptureSink() : s_(new state) {
  prev_ = SetOutput([](std::string_view) {});
  std::lock_guard lock(outMu());
  captures().push_back(s_);
}

CaptureSink::~CaptureSink() {
  {
    std::lock_guard lock(outMu());
    auto& v = captures();
    v.erase(std::remove(v.begin(), v.end(), s_), v.end());
  }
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
