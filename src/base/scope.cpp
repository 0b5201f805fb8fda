#include "base/scope.h"

#include <QAbstractSocket>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>

namespace quibo {
namespace {

// One plain QObject per thread that has registered a hook; queued hooks are delivered to it.
// Anchors are never deleted: a hook may still be posted to one after its thread has ended.
thread_local QObject* tlsAnchor = nullptr;

QObject* threadAnchor() {
  if (tlsAnchor == nullptr) tlsAnchor = new QObject;
  return tlsAnchor;
}

void stopObject(QObject* obj) {
  if (auto* t = qobject_cast<QTimer*>(obj)) {
    t->stop();
  } else if (auto* s = qobject_cast<QAbstractSocket*>(obj)) {
    s->abort();
  } else if (auto* srv = qobject_cast<QTcpServer*>(obj)) {
    srv->close();
  }
}

}  // namespace

std::shared_ptr<Scope> Scope::NewRoot() { return std::shared_ptr<Scope>(new Scope); }

std::shared_ptr<Scope> Scope::NewChild() {
  std::shared_ptr<Scope> child(new Scope);
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      std::erase_if(children_, [](const std::weak_ptr<Scope>& w) { return w.expired(); });
      children_.push_back(child);
      return child;
    }
  }
  child->Cancel();
  return child;
}

Scope::~Scope() = default;

bool Scope::Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

Scope::HookID Scope::addHook(QObject* anchor, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      HookID id = next_id_++;
      hooks_.push_back(hook{id, anchor, std::move(fn)});
      return id;
    }
  }
  fn();
  return 0;
}

Scope::HookID Scope::OnCancel(std::function<void()> fn) {
  return addHook(threadAnchor(), std::move(fn));
}

Scope::HookID Scope::OnCancelAnyThread(std::function<void()> fn) {
  return addHook(nullptr, std::move(fn));
}

void Scope::RemoveHook(HookID id) {
  std::lock_guard lock(mu_);
  std::erase_if(hooks_, [id](const hook& h) { return h.id == id; });
}

void Scope::Own(QObject* obj) {
  QPointer<QObject> p(obj);
  OnCancel([p] {
    if (p) stopObject(p.data());
  });
}

void Scope::Cancel() {
  std::vector<hook> hooks;
  std::vector<std::weak_ptr<Scope>> children;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_.store(true, std::memory_order_release);
    hooks.swap(hooks_);
    children.swap(children_);
  }
  // A thread that never registered a hook has no anchor, and none of the hooks is its own.
  QObject* here = tlsAnchor;
  for (auto& h : hooks) {
    if (h.anchor == nullptr) {
      h.fn();
      continue;
    }
    if (h.anchor == here) {
      h.fn();
    } else {
      QMetaObject::invokeMethod(h.anchor, std::move(h.fn), Qt::QueuedConnection);
    }
  }
  for (auto& w : children) {
    if (auto c = w.lock()) c->Cancel();
  }
}

void RunUntilCancelled(const ScopePtr& scope) {
  QEventLoop loop;
  bool done = false;
  auto id = scope->OnCancel([&] {
    done = true;
    loop.quit();
  });
  if (!done) loop.exec();
  scope->RemoveHook(id);
}

}  // namespace quibo
