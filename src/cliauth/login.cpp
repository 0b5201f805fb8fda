/*
 * Carries a sign-in from its start to a token pair. Login chains state, listener, server request,
 * browser, wait and exchange, and a failure in any step but opening the browser ends it. The same
 * state goes to the listener, which compares it with the callback's, and to the server. While
 * waiting, the listener's results and the cancellation hook reach the calling thread through one
 * mutex and condition variable. PasteLogin needs no listener and goes straight to its exchange.
 */
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "cliauth/cliauth.h"
#include "clilog/clilog.h"
#include "clilog/format.h"

namespace quibo::cliauth {

namespace {

// Blocks until the listener offers a result or ctx ends; ctx's end wins over a result that
// arrives at the same moment.
Result<LoopbackResult> WaitForResult(const serverapi::CallContext& ctx, LoopbackServer& server) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
  };
  // Shared, because both callbacks keep their own reference: one that runs late still finds a live
  // mutex after this function has returned.
  auto w = std::make_shared<Waiter>();
  server.Results().SetWakeup([w] {
    // Nothing is changed here, but the lock keeps the notice from falling between the waiter's
    // TryPop and its wait, where it would be lost.
    std::lock_guard lock(w->mu);
    w->cv.notify_all();
  });
  Scope::HookID hook = 0;
  if (ctx.scope) {
    hook = ctx.scope->OnCancelAnyThread([w] {
      std::lock_guard lock(w->mu);
      w->cancelled = true;
      w->cv.notify_all();
    });
  }

  Result<LoopbackResult> out = Error(serverapi::ErrCanceled);
  {
    std::unique_lock lock(w->mu);
    for (;;) {
      // Asking the scope as well covers a cancel made before the hook was in place.
      if (w->cancelled || (ctx.scope && ctx.scope->Cancelled())) {
        out = Error(serverapi::ErrCanceled);
        break;
      }
      if (ctx.deadline && std::chrono::steady_clock::now() >= *ctx.deadline) {
        out = Error(serverapi::ErrDeadlineExceeded);
        break;
      }
      if (auto r = server.Results().TryPop()) {
        out = std::move(*r);
        break;
      }
      if (ctx.deadline) {
        // A timeout, a notice or a spurious wake all lead back through the checks above, so none
        // of them needs telling apart.
        w->cv.wait_until(lock, *ctx.deadline);
      } else {
        w->cv.wait(lock);
      }
    }
  }
  // The mutex is released by now, so a hook that is still running can take it and finish.
  if (hook != 0) ctx.scope->RemoveHook(hook);
  server.Results().SetWakeup(nullptr);
  return out;
}

}  // namespace

std::string CallbackURL(int port) { return clilog::Format("http://127.0.0.1:%d/callback", port); }

Result<serverapi::TokenPair> Login(const serverapi::CallContext& ctx,
                                   const serverapi::Client& client, const std::string& factor,
                                   const BrowserOpener& opener, const LoginOptions& opts) {
  Result<std::string> state = GenerateState(opts.Random ? opts.Random : RandomSource(SystemRandom));
  if (!state) return state.error();

  auto started = StartLoopbackListener(*state, opts.Listener);
  if (!started) return started.error();
  std::unique_ptr<LoopbackServer> server = std::move(started).value();  // stops when it goes

  // The listener has to be up before the server is asked, since the port the system picked is part
  // of the callback address.
  const std::string callback = CallbackURL(server->Port());
  auto init = client.LoginInit(ctx, callback, *state);
  if (!init) return clilog::Errorf("login init: %w", init.error());

  if (opener) {
    // Without a browser the user can still open the page by hand, so the wait goes on.
    auto opened = opener(init->BrowserURL);
    if (!opened) {
      clilog::Logf("could not open the browser: %v; to sign in, open this address: %s",
                   opened.error(), init->BrowserURL);
    }
  }

  auto result = WaitForResult(ctx, *server);
  // Closes the port before the exchange, whatever the wait gave. This can block for about
  // ShutdownGrace while the browser still receives its page.
  server->Stop();
  if (!result) return result.error();
  if (result->Err) return clilog::Errorf("loopback callback: %w", *result->Err);

  serverapi::ExchangeRequest req;
  req.Code = result->Handle;
  req.State = result->State;
  req.Pickup = result->Pickup;
  req.Factor = factor;
  req.UserAgent = std::string(serverapi::kDesktopClientLabel);
  auto pair = client.TokenExchange(ctx, std::move(req));
  if (!pair) return clilog::Errorf("token exchange: %w", pair.error());
  return std::move(pair).value();
}

Result<serverapi::TokenPair> PasteLogin(const serverapi::CallContext& ctx,
                                        const serverapi::Client& client,
                                        std::string_view pasted) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!pasted.empty() && blank(pasted.front())) pasted.remove_prefix(1);
  while (!pasted.empty() && blank(pasted.back())) pasted.remove_suffix(1);
  if (pasted.empty()) return Error(ErrEmptyPastedCode);
  return client.TokenExchangePaste(ctx, std::string(pasted));
}

}  // namespace quibo::cliauth
