#include "support/server_thread.h"

#include <QMetaObject>

namespace quibo::testsupport {

ServerThread::ServerThread(const char* name) {
  thread_ = new QThread;
  thread_->setObjectName(QString::fromLatin1(name));
  ctx_ = new QObject;
  ctx_->moveToThread(thread_);
  thread_->start();
}

ServerThread::~ServerThread() { Stop(); }

void ServerThread::Run(const std::function<void()>& fn) const {
  if (QThread::currentThread() == thread_) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(ctx_, fn, Qt::BlockingQueuedConnection);
}

bool ServerThread::Stop(const std::function<void()>& on_server) {
  if (stopped_.exchange(true)) return false;
  QThread* caller = QThread::currentThread();
  Run([this, caller, &on_server] {
    if (on_server) on_server();
    // Deletes the sockets and pending timers, then hands the context back so it can be deleted
    // once the thread has ended.
    qDeleteAll(ctx_->children());
    ctx_->moveToThread(caller);
  });
  thread_->quit();
  thread_->wait();
  delete ctx_;
  ctx_ = nullptr;
  delete thread_;
  thread_ = nullptr;
  return true;
}

}  // namespace quibo::testsupport
