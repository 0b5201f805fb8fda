#include "base/scope.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <thread>
#include <utility>

namespace quibo {

// One plain QObject per thread that has registered a hook; queued hooks are delivered to it.
// When its thread ends it is deleted, and with it every call still queued to it (that thread's
// loop will never run them); a hook cancelled after that is dropped.
struct Scope::Anchor : std::enable_shared_from_this<Scope::Anchor> {
  std::mutex mu;
  QObject* obj = nullptr;
};

namespace {

// A plain pointer: a thread_local with a destructor, even one that only drops a count, made
// plain threads stall at their end under wine (mingw runs such destructors at thread detach).
// The anchor is held by its thread's finished connection and by its hooks.
thread_local Scope::Anchor* tlsAnchor = nullptr;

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
  if (!tlsAnchor) {
    auto a = std::make_shared<Anchor>();
    a->obj = new QObject;
    QObject::connect(QThread::currentThread(), &QThread::finished,
                     [a, own = std::this_thread::get_id()] {
                       QObject* obj = nullptr;
                       {
                         std::lock_guard lock(a->mu);
                         obj = std::exchange(a->obj, nullptr);
                       }
                       if (std::this_thread::get_id() == own) {
                         delete obj;
                         return;
                       }
                       // Qt says a thread it did not start finished from a thread of its own
                       // that watches such threads, while it takes the ended thread's data
                       // down: the object goes a moment later, from the application's thread.
                       if (auto* app = QCoreApplication::instance()) {
                         QMetaObject::invokeMethod(app, [obj] { delete obj; }, Qt::QueuedConnection);
                       }
                     });
    tlsAnchor = a.get();
    return a;
  }
  return tlsAnchor->shared_from_this();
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
  const Anchor* here = tlsAnchor;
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

bool PauseUnlessCancelled(const ScopePtr& scope, std::chrono::milliseconds d) {
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
  };
  auto wake = std::make_shared<Wake>();
  const Scope::HookID id = scope->OnCancelAnyThread([wake] {
    std::lock_guard lock(wake->mu);
    wake->cv.notify_all();
  });
  {
    std::unique_lock lock(wake->mu);
    wake->cv.wait_for(lock, d, [&] { return scope->Cancelled(); });
  }
  if (id != 0) scope->RemoveHook(id);
  return !scope->Cancelled();
}

}  // namespace quibo
