/*
 * Checks how the user's configuration folder is chosen from the environment on systems other than
 * Windows, restoring the variables afterwards.
 */
#include "base/user_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quibo {
namespace {

#ifndef _WIN32
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // Copied, because a later setenv may invalidate the pointer getenv returned.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  void Set(const char* v) { v ? (void)::setenv(name_, v, 1) : (void)::unsetenv(name_); }

 private:
  // Not copied: the name must outlive the guard, as a literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserConfigDir, FollowsXdgThenHome) {
  EnvGuard xdg("XDG_CONFIG_HOME"), home("HOME");
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;  // null: an error
  };
  // An empty XDG value counts as unset, but a relative one is an error and does not fall back to
  // HOME.
  const Case cases[] = {
      {"/x/cfg", "/home/a", "/x/cfg"},
      {"", "/home/a", "/home/a/.config"},
      {nullptr, "/home/a", "/home/a/.config"},
      {"rel/cfg", "/home/a", nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    xdg.Set(c.xdg);
    home.Set(c.home);
    auto r = UserConfigDir();
    if (c.want) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_FALSE(r);
    }
  }
}
#endif

}  // namespace
}  // namespace quibo
