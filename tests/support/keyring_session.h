#pragma once

// A private gnome-keyring for tests: its own D-Bus session (dbus-run-session) with a temporary
// HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR, and gnome-keyring-daemon's secret service unlocked
// with a throw-away password. The machine's own keyring is never touched.
//
// Shared() starts it once per process and points DBUS_SESSION_BUS_ADDRESS at it, which the
// Secret Service client (libsecret, under QtKeychain) reads on its first call and then keeps:
// call it before anything in the process talks to a keyring. The session lives until the test
// process ends (it waits on a pipe from it): libsecret's bus connection would end the process
// if the bus went away first.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "support/tools.h"

namespace quibo::testsupport {

class KeyringSession {
 public:
  // The process's session, started on first use; check ok().
  static KeyringSession& Shared();

  bool ok() const { return ok_; }
  const QString& error() const { return error_; }
  const QString& busAddress() const { return address_; }

  // secret-tool against this session.
  ToolResult SecretTool(const QStringList& args, const QByteArray& input = {});
  // The secret stored for QtKeychain's attributes, or a null QByteArray when there is none.
  QByteArray Lookup(const QString& service, const QString& user);
  // Stores secret under the attributes QtKeychain looks up ("server", "user", "type").
  bool Store(const QString& service, const QString& user, const QByteArray& secret);

  // Only for a session nothing has talked to yet (see above).
  void Stop();

  // Ends the secret service (gnome-keyring-daemon) and starts it again, the bus staying up:
  // while it is stopped nothing answers for the secret service and nothing starts it on
  // demand. Each returns whether it was done (else see error()).
  bool StopService();
  bool StartService();

 private:
  KeyringSession() = default;
  void Start();
  // Sends one command to the session's script and waits for its one-line answer.
  bool command(const char* cmd, const QByteArray& answer);

  bool ok_ = false;
  QString error_;
  QString address_;
  QTemporaryDir dir_;
  std::unique_ptr<QProcess> session_;
};

}  // namespace quibo::testsupport

// Skips (fails in CI) when the tools are missing or the session did not come up.
#define QUIBO_REQUIRE_KEYRING_SESSION()                                                    \
  do {                                                                                     \
    QUIBO_REQUIRE_TOOL("dbus-run-session");                                                \
    QUIBO_REQUIRE_TOOL("gnome-keyring-daemon");                                            \
    QUIBO_REQUIRE_TOOL("secret-tool");                                                     \
    ::quibo::testsupport::KeyringSession& s = ::quibo::testsupport::KeyringSession::Shared(); \
    ASSERT_TRUE(s.ok()) << s.error().toStdString();                                        \
  } while (0)
