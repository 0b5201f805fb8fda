#pragma once

#include <QObject>
#include <QThread>
#include <atomic>
#include <functional>

namespace quibo::testsupport {

// The thread of a fake server: its own event loop and one context object living on it, the
// parent of the server's sockets and timers.
class ServerThread {
 public:
  explicit ServerThread(const char* name);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  QObject* Context() const { return ctx_; }
  // Runs fn on the server thread and waits for it (directly when already there).
  void Run(const std::function<void()>& fn) const;
  // Runs on_server there, deletes every child of the context (closing its sockets) and ends the
  // thread. False when it was stopped already. Never call it from the server thread.
  bool Stop(const std::function<void()>& on_server = {});
  bool Stopped() const { return stopped_.load(); }

 private:
  QThread* thread_ = nullptr;
  QObject* ctx_ = nullptr;
  std::atomic<bool> stopped_{false};
};

}  // namespace quibo::testsupport
