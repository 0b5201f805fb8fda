#include "base/scope.h"

#include <QAbstractSocket>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>
#include <utility>

namespace quibo {

// One plain QObject per thread that has registered a hook; queued hooks are delivered to it.
// When the thread ends the object is deleted, and with it every call still queued to it (the
// thread's loop will not run them); a hook queued later finds obj null and is dropped.
struct Scope::Anchor {
  std::mutex mu;
  QObject* obj = nullptr;
};

namespace {

struct ThreadAnchor {
  std::shared_ptr<Scope::Anchor> anchor;
  ~ThreadAnchor() {
    if (!anchor) return;
    QObject* obj = nullptr;
    {
      std::lock_guard lock(anchor->mu);
      obj = std::exchange(anchor->obj, nullptr);
    }
    delete obj;
  }
};

thread_local ThreadAnchor tlsAnchor;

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

std::shared_ptr<Scope::Anchor> Scope::threadAnchor() {
  if (!tlsAnchor.anchor) {
    auto a = std::make_shared<Anchor>();
    a->obj = new QObject;
    tlsAnchor.anchor = std::move(a);
  }
  return tlsAnchor.anchor;
}

Scope::HookID Scope::addHook(std::shared_ptr<Anchor> anchor, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      HookID id = next_id_++;
      hooks_.push_back(hook{id, std::move(anchor), std::move(fn)});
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
  const Anchor* here = tlsAnchor.anchor.get();
  for (auto& h : hooks) {
    if (h.anchor == nullptr || h.anchor.get() == here) {
      h.fn();
      continue;
    }
    std::lock_guard lock(h.anchor->mu);
    if (h.anchor->obj != nullptr) {
      QMetaObject::invokeMethod(h.anchor->obj, std::move(h.fn), Qt::QueuedConnection);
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
