#pragma once

// Running real programs (openssl, python3, ffmpeg, ...) from tests.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <gtest/gtest.h>

namespace quibo::testsupport {

struct ToolResult {
  int exit_code = -1;  // -1 when the program could not be started or timed out
  QByteArray out;
  QByteArray err;
};

bool HaveTool(const QString& program);
ToolResult RunTool(const QString& program, const QStringList& args, const QByteArray& input = {},
                   int timeout_ms = 60000);
// True under CI, where a missing tool is a failure rather than a skip.
bool InCI();

// Runs the event loop of the calling thread until pred() holds or timeout_ms passes.
bool WaitUntil(const std::function<bool()>& pred, int timeout_ms = 5000);

}  // namespace quibo::testsupport

// Skips the test when a real peer is missing on a developer's machine; fails in CI.
#define QUIBO_REQUIRE_TOOL(name)                                                          \
  do {                                                                                    \
    if (!::quibo::testsupport::HaveTool(name)) {                                          \
      if (::quibo::testsupport::InCI()) FAIL() << "required tool missing in CI: " << name; \
      GTEST_SKIP() << "tool not installed (run scripts/deps): " << name;                  \
    }                                                                                     \
  } while (0)
