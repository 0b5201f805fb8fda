#pragma once

// Running a test under a locale that writes decimal commas (de_DE.UTF-8), the way Qt sets the
// C library's locale from LANG / LC_ALL on a German desktop.

#include <string>

#include <gtest/gtest.h>

#include "support/tools.h"

namespace quibo::testsupport {

inline constexpr char kDecimalCommaLocale[] = "de_DE.UTF-8";

// Switches the process (every thread) to kDecimalCommaLocale and LC_ALL for child processes;
// the destructor puts both back. ok() is false when the locale is not installed.
class DecimalCommaLocale {
 public:
  DecimalCommaLocale();
  ~DecimalCommaLocale();
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  std::string previous_;
  bool hadEnv_ = false;
  std::string previousEnv_;
};

}  // namespace quibo::testsupport

// Enters the decimal-comma locale for the rest of the enclosing scope; a machine without it
// skips the test with a clear message, CI (where scripts/deps generates it) fails.
#define QUIBO_DECIMAL_COMMA_LOCALE(var)                                                            \
  ::quibo::testsupport::DecimalCommaLocale var;                                                    \
  do {                                                                                             \
    if (!var.ok()) {                                                                               \
      if (::quibo::testsupport::InCI()) FAIL() << "locale missing in CI: " << ::quibo::testsupport::kDecimalCommaLocale; \
      GTEST_SKIP() << "locale not generated (run scripts/deps): "                                   \
                   << ::quibo::testsupport::kDecimalCommaLocale;                                    \
    }                                                                                              \
  } while (0)
