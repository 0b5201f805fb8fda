/*
 * Changes the saved context as one locked step. Loading inside the lock means fn sees what the
 * last writer in this process saved.
 */
#include "cliconfig/fs_platform.h"
#include "cliconfig/internal.h"

namespace quibo::cliconfig {

namespace detail {

std::mutex& ContextWriteMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace detail

Result<Context> UpdateContext(const std::function<Result<void>(Context&)>& fn) {
  // The mutex is not recursive: fn must not call SaveContext, SetActiveServer or UpdateContext,
  // which lock it too.
  std::lock_guard lock(detail::ContextWriteMutex());
  Result<detail::Folders> folders = detail::SystemFolders();
  if (!folders) return folders.error();
  Result<Context> ctx = detail::LoadContextFrom(*folders);
  if (!ctx) return ctx.error();
  if (Result<void> changed = fn(*ctx); !changed) return changed.error();
  if (Result<void> saved = detail::SaveContextTo(*folders, *ctx); !saved) return saved.error();
  return ctx;
}

Result<std::string> UserConfigDir() { return detail::UserConfigDir(); }

}  // namespace quibo::cliconfig
