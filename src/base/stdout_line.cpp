/*
 * Sends whole lines to one process-wide sink, or to stdout while the sink is empty. A single mutex
 * covers both swapping the sink and writing, so a line goes entirely to the old sink or the new
 * one.
 */
#include "base/stdout_line.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace quibo {
namespace {

std::mutex& sinkMu() {
  static std::mutex mu;
  return mu;
}
StdoutSink& sink() {
  static StdoutSink s;
  return s;
}

}  // namespace

StdoutSink SetStdoutSink(StdoutSink s) {
  std::lock_guard lock(sinkMu());
  StdoutSink prev = std::move(sink());
  sink() = std::move(s);
  return prev;
}

void WriteStdoutLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard lock(sinkMu());
  if (sink()) {
    // Runs with the mutex held, so a sink must not write a line or swap the sink itself.
    sink()(line);
    return;
  }
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line).push_back('\n');
  std::fwrite(buf.data(), 1, buf.size(), stdout);
  std::fflush(stdout);
}

struct StdoutCapture::state {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

StdoutCapture::StdoutCapture() : s_(new state) {
  state* s = s_;
  prev_ = SetStdoutSink([s](std::string_view line) {
    std::lock_guard lock(s->mu);
    s->lines.emplace_back(line);
  });
}

StdoutCapture::~StdoutCapture() {
  // Swapping waits for a write in progress, so no sink call still uses the state deleted next.
  SetStdoutSink(std::move(prev_));
  delete s_;
}

std::vector<std::string> StdoutCapture::Lines() const {
  std::lock_guard lock(s_->mu);
  return s_->lines;
}

void StdoutCapture::Clear() {
  std::lock_guard lock(s_->mu);
  s_->lines.clear();
}

}  // namespace quibo
