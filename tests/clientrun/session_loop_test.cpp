// The generation loop shared by both engines, driven by a scripted engine.

#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/session_loop.h"

namespace quibo {
namespace {

using std::chrono::milliseconds;

struct Record {
  std::vector<long> connectWaits;  // ms, from the "Connect failed" lines
  std::vector<std::string> connectErrors;
  int registerFailures = 0;
  std::vector<long> reconnects;
  int attempts = 0;
  int runs = 0;
  int byes = 0;
  int closes = 0;
};

// A generation that ends itself ('G') or stops the whole session ('B') once it runs.
class ScriptedGeneration final : public SessionGeneration {
 public:
  ScriptedGeneration(ScopePtr session, Record& rec, bool stopSession)
      : session_(std::move(session)), scope_(session_->NewChild()), rec_(rec), stopSession_(stopSession) {
    hook_ = scope_->OnCancel([this] {
      if (onEnded_) {
        auto fn = std::move(onEnded_);
        onEnded_ = nullptr;
        fn();
      }
    });
  }
  ~ScriptedGeneration() override { scope_->RemoveHook(hook_); }
  void SetOnEnded(std::function<void()> fn) override { onEnded_ = std::move(fn); }
  void Run() override {
    ++rec_.runs;
    QTimer::singleShot(0, &anchor_, [this] { (stopSession_ ? session_ : scope_)->Cancel(); });
  }
  void SendBye() override { ++rec_.byes; }
  void Close() override {
    ++rec_.closes;
    scope_->Cancel();
  }

 private:
  ScopePtr session_;
  ScopePtr scope_;
  Record& rec_;
  bool stopSession_;
  QObject anchor_;
  std::function<void()> onEnded_;
  Scope::HookID hook_ = 0;
};

// C connect fails, R register fails, X building fails, G a generation that ends, B a generation
// during which the session is stopped. After the script the session is stopped.
Result<void> runScript(const std::string& script, Record& rec) {
  SessionPeriods p;
  p.first_backoff = milliseconds(1);
  p.max_backoff = milliseconds(30);
  p.reconnect_pause = milliseconds(2);
  SessionHooks hooks;
  hooks.attempt = [&rec, script](const ScopePtr& session, AttemptDone done) {
    const std::size_t i = static_cast<std::size_t>(rec.attempts++);
    if (i >= script.size()) {
      session->Cancel();
      return done(AttemptOutcome::ConnectFailed(Error::New("over")));
    }
    switch (script[i]) {
      case 'C':
        return done(AttemptOutcome::ConnectFailed(Error::New("refused")));
      case 'R':
        return done(AttemptOutcome::RegisterFailed(
            Error::New("no buffer"), std::make_unique<ScriptedGeneration>(session, rec, false)));
      case 'X':
        return done(AttemptOutcome::CreateFailed(Error::New("fatal: no such host"),
                                                 Error::New("no such host")));
      default:
        return done(AttemptOutcome::Running(
            std::make_unique<ScriptedGeneration>(session, rec, script[i] == 'B')));
    }
  };
  hooks.log.connectFailed = [&rec](const Error& e, milliseconds wait) {
    rec.connectWaits.push_back(static_cast<long>(wait.count()));
    rec.connectErrors.push_back(e.Message());
  };
  hooks.log.registerFailed = [&rec](const Error&) { ++rec.registerFailures; };
  hooks.log.reconnecting = [&rec](milliseconds pause) {
    rec.reconnects.push_back(static_cast<long>(pause.count()));
  };
  return RunSession(Scope::NewRoot(), p, std::move(hooks));
}

TEST(SessionLoop, BackOffDoublesToTheCapAndRegisterFailuresKeepIt) {
  struct Case {
    const char* script;
    std::vector<long> waits;
    int registerFailures;
  };
  const Case cases[] = {
      {"CCCCCCC", {1, 2, 4, 8, 16, 30, 30}, 0},
      // The register failures wait 4 (what the second connect failure doubled to) and keep it.
      {"CCRRC", {1, 2, 4}, 2},
      // A generation resets the wait.
      {"CCGC", {1, 2, 1}, 0},
      // Building fails after the first attempt: one more failed connection.
      {"CXXC", {1, 2, 4, 8}, 0},
  };
  for (const auto& c : cases) {
    Record rec;
    auto r = runScript(c.script, rec);
    EXPECT_TRUE(r) << c.script;
    EXPECT_EQ(rec.connectWaits, c.waits) << c.script;
    EXPECT_EQ(rec.registerFailures, c.registerFailures) << c.script;
    EXPECT_EQ(rec.byes, 0) << c.script;
  }
}

TEST(SessionLoop, BuildFailureIsFatalOnlyFirst) {
  Record rec;
  auto r = runScript("X", rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fatal: no such host");
  EXPECT_EQ(rec.attempts, 1);

  Record later;
  ASSERT_TRUE(runScript("CX", later));
  EXPECT_EQ(later.connectErrors, (std::vector<std::string>{"refused", "no such host"}));
}

TEST(SessionLoop, GenerationsEndWithAPauseAndAStopWithOneGoodbye) {
  Record rec;
  ASSERT_TRUE(runScript("GGB", rec));
  EXPECT_EQ(rec.runs, 3);
  EXPECT_EQ(rec.reconnects, (std::vector<long>{2, 2}));  // none after the stop
  EXPECT_EQ(rec.byes, 1);
  EXPECT_GE(rec.closes, 3);
  EXPECT_EQ(rec.attempts, 3);
}

TEST(SessionLoop, ACancelledScopeReturnsAtOnce) {
  auto scope = Scope::NewRoot();
  scope->Cancel();
  int attempts = 0;
  SessionHooks hooks;
  hooks.attempt = [&](const ScopePtr&, AttemptDone) { ++attempts; };
  EXPECT_TRUE(RunSession(scope, SessionPeriods{}, std::move(hooks)));
  EXPECT_EQ(attempts, 0);
}

}  // namespace
}  // namespace quibo
