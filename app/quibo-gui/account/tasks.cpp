/*
 * Runs the account's blocking work on detached threads and brings the results back to the GUI
 * thread. startTask copies the account's values and hands the function to AccountState::run, which
 * counts it until it returns. stopAll cancels the root scope and waits for that count to reach
 * zero. Contexts from taskContext hang on that scope unless the caller passes another.
 */
#include "quibo-gui/account/tasks.h"

#include <QDesktopServices>
#include <QMetaObject>
#include <QUrl>
#include <chrono>
#include <thread>

#include "cliauth/cliauth.h"
#include "quibo-gui/kit/guidrop.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {

void AccountState::attach(Ui& u) { poster.attach(u, "accountPoster"); }

void AccountState::post(std::function<void(Ui&)> fn) { poster.post(std::move(fn)); }

void AccountState::run(std::function<void()> fn) {
  {
    std::lock_guard lock(mu);
    // Counted before the thread exists, so a stopAll right after run already waits for it.
    ++running;
  }
  std::thread([this, keep = shared_from_this(), fn = std::move(fn)]() mutable {
    fn();
    {
      std::lock_guard lock(mu);
      --running;
      idle.notify_all();
    }
    // Either may hold the last reference to the state, so both are handed over instead of being
    // destroyed on this thread.
    dropOnGuiThread(std::move(keep), std::move(fn));
  }).detach();
}

void AccountState::stopAll() {
  // Cancel comes first; otherwise the wait could last as long as a sign-in's deadline.
  root->Cancel();
  std::unique_lock lock(mu);
  idle.wait(lock, [this] { return running == 0; });
}

serverapi::CallContext taskContext(const AccountState& st, std::chrono::milliseconds d,
                                   const ScopePtr& scope) {
  ScopePtr s = scope ? scope : st.root->NewChild();
  return serverapi::CallContext::WithTimeout(d, s);
}

std::function<Result<void>(const std::string&)> browserOpener(
    const std::shared_ptr<AccountState>& st) {
  if (st->opts.launcher) return cliauth::GuardedOpener(st->opts.launcher);
  std::weak_ptr<AccountState> weak = st;
  return cliauth::GuardedOpener([weak](const std::string& url) -> Result<void> {
    std::shared_ptr<AccountState> s = weak.lock();
    if (!s) return Error::New("the window is gone");
    // QDesktopServices belongs to the GUI thread; wait for its answer there.
    struct Answer {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      bool ok = false;
    };
    // Shared with the post, which may still run and write its answer after the wait below has
    // given up.
    auto answer = std::make_shared<Answer>();
    s->post([answer, url](Ui&) {
      const bool ok = QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
      std::lock_guard lock(answer->mu);
      answer->done = true;
      answer->ok = ok;
      answer->cv.notify_all();
    });
    std::unique_lock lock(answer->mu);
    // If the GUI thread is itself waiting in stopAll, it cannot run the post; the limit ends that
    // standstill.
    if (!answer->cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer->done; })) {
      return Error::New("the browser launcher did not answer");
    }
    if (!answer->ok) return Error::New("the system could not open a browser");
    return {};
  });
}

TaskAccount taskAccount(const Ui& ui) {
  return TaskAccount{activeServerName(), ui.server, ui.accountGen, ui.account,
                     ui.account ? ui.account->opts.timeDivisor : 1};
}

void startTask(Ui& ui,
               std::function<void(const std::shared_ptr<AccountState>&, const TaskAccount&)> fn) {
  std::shared_ptr<AccountState> st = ui.account;
  if (!st) return;
  st->run([st, acct = taskAccount(ui), fn = std::move(fn)] { fn(st, acct); });
}

std::optional<cliconfig::Tokens> storedTokens(const TaskAccount& acct) {
  Result<cliconfig::Tokens> t = cliconfig::LoadTokensFor(acct.name);
  if (!t || t->AccessToken.empty()) return std::nullopt;
  return *t;
}

}  // namespace quibo::gui
