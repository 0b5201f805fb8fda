#include "sensormesh/log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace quibo::sensormesh {
namespace {

std::shared_mutex logMu;
std::shared_ptr<const LogFunc> logSink;
std::atomic<bool> installed{false};

}  // namespace

void SetLogger(LogFunc sink) {
  std::unique_lock lock(logMu);
  if (sink) {
    logSink = std::make_shared<const LogFunc>(std::move(sink));
  } else {
    logSink.reset();
  }
  installed = logSink != nullptr;
}

namespace detail {

bool haveLogger() { return installed.load(std::memory_order_acquire); }

void emitLog(std::string_view level, std::string_view source, std::string message) {
  std::shared_ptr<const LogFunc> sink;
  {
    std::shared_lock lock(logMu);
    sink = logSink;
  }
  // Called without the lock, so a sink may log or replace itself.
  if (sink) (*sink)(std::string(level), std::string(source), message);
}

}  // namespace detail
}  // namespace quibo::sensormesh
