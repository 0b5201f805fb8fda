#include "base/scope.h"

#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/tools.h"

namespace quibo {
namespace {

using testsupport::WaitUntil;

TEST(Scope, CancelRunsOwnHooksThenChildrenOnce) {
  auto root = Scope::NewRoot();
  auto child = root->NewChild();
  auto grandchild = child->NewChild();
  std::vector<std::string> order;
  grandchild->OnCancel([&] { order.push_back("grandchild"); });
  child->OnCancel([&] { order.push_back("child"); });
  root->OnCancel([&] { order.push_back("root-1"); });
  auto removed = root->OnCancel([&] { order.push_back("removed"); });
  root->OnCancel([&] { order.push_back("root-2"); });
  root->RemoveHook(removed);

  root->Cancel();
  root->Cancel();
  EXPECT_EQ(order, (std::vector<std::string>{"root-1", "root-2", "child", "grandchild"}));
  EXPECT_TRUE(grandchild->Cancelled());
}

TEST(Scope, CancellingAChildLeavesTheParentRunning) {
  auto root = Scope::NewRoot();
  auto a = root->NewChild();
  auto b = root->NewChild();
  a->Cancel();
  EXPECT_TRUE(a->Cancelled());
  EXPECT_FALSE(b->Cancelled());
  EXPECT_FALSE(root->Cancelled());
}

TEST(Scope, LateRegistrationsRunAtOnce) {
  auto root = Scope::NewRoot();
  root->Cancel();
  bool ran = false;
  EXPECT_EQ(root->OnCancel([&] { ran = true; }), 0u);
  EXPECT_TRUE(ran);
  auto child = root->NewChild();
  EXPECT_TRUE(child->Cancelled()) << "a child of a cancelled scope starts cancelled";
}

TEST(Scope, CancelFromAnotherThreadRunsHooksOnTheirOwnThread) {
  auto root = Scope::NewRoot();
  auto child = root->NewChild();
  const auto self = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  std::thread::id hookThread, anyThread;
  child->OnCancel([&] {
    hookThread = std::this_thread::get_id();
    ran = true;
  });
  std::atomic<bool> anyRan{false};
  root->OnCancelAnyThread([&] {
    anyThread = std::this_thread::get_id();
    anyRan = true;
  });
  std::thread canceller([&] { root->Cancel(); });
  canceller.join();
  EXPECT_TRUE(anyRan.load());
  EXPECT_NE(anyThread, self);
  EXPECT_FALSE(ran.load()) << "the hook waits for its own thread's event loop";
  ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
  EXPECT_EQ(hookThread, self);
}

// A hook whose thread has ended can never run there: its captures are released, not kept in
// the dead thread's queue for the life of the process. Both kinds of thread the program runs
// hooks on (a QThread per engine session, plain threads for account calls), and both orders:
// queued to a thread that then ends without running its loop again, and cancelled after the
// thread ended.
TEST(Scope, HooksOfAThreadThatEndedAreReleased) {
  for (const bool qthread : {true, false}) {
    for (const bool cancelFirst : {false, true}) {
      SCOPED_TRACE(std::string(qthread ? "QThread: " : "std::thread: ") +
                   (cancelFirst ? "queued, then the thread ends" : "the thread ends, then cancel"));
      auto scope = Scope::NewRoot();
      auto token = std::make_shared<int>(0);
      std::atomic<bool> ran{false}, registered{false}, cancelled{false};
      auto body = [&] {
        scope->OnCancel([captured = token, &ran] { ran = true; });
        registered = true;
        if (cancelFirst) {
          while (!cancelled) std::this_thread::yield();
        }
      };
      std::function<void()> join;
      std::unique_ptr<QThread> qt;
      std::thread st;
      if (qthread) {
        qt.reset(QThread::create(body));
        qt->start();
        join = [&] { qt->wait(); };
      } else {
        st = std::thread(body);
        join = [&] { st.join(); };
      }
      if (cancelFirst) {
        while (!registered) std::this_thread::yield();
        scope->Cancel();
        cancelled = true;
        join();
      } else {
        join();
        scope->Cancel();
      }
      // Qt may end a plain thread's data a little after the join returns.
      EXPECT_TRUE(WaitUntil([&] { return token.use_count() == 1; }))
          << "the hook's captures are still held: " << token.use_count() - 1;
      EXPECT_FALSE(ran.load());
    }
  }
}

TEST(Scope, OwnedTimersAndSocketsStopAtCancel) {
  auto root = Scope::NewRoot();
  auto tunnel = root->NewChild();
  QTimer timer;
  timer.start(1000);
  QUdpSocket sock;
  ASSERT_TRUE(sock.bind(QHostAddress::LocalHost, 0));
  tunnel->Own(&timer);
  tunnel->Own(&sock);
  {
    // An object deleted before the cancel is simply skipped.
    auto* gone = new QTimer;
    gone->start(1000);
    tunnel->Own(gone);
    delete gone;
  }
  root->Cancel();
  EXPECT_FALSE(timer.isActive());
  EXPECT_EQ(sock.state(), QAbstractSocket::UnconnectedState);
}

TEST(Scope, RunUntilCancelledReturnsWhenAnotherThreadCancels) {
  auto root = Scope::NewRoot();
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(1);
  std::thread canceller([&] {
    while (ticks < 3) std::this_thread::yield();
    root->Cancel();
  });
  RunUntilCancelled(root);
  canceller.join();
  EXPECT_GE(ticks, 3) << "the loop ran events while waiting";
  RunUntilCancelled(root);  // already cancelled: returns at once
}

}  // namespace
}  // namespace quibo
