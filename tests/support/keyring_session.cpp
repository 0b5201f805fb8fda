#include "support/keyring_session.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <unistd.h>

namespace quibo::testsupport {
namespace {

// Runs inside dbus-run-session: start the daemon, wait until the secret service is on the bus,
// tell the parent the bus address, then hold the session open until our stdin closes.
constexpr char kScript[] = R"(
start_daemon() {
  printf '%s' "$KEYRING_PASSWORD" | gnome-keyring-daemon --foreground --unlock --components=secrets >>"$KEYRING_LOG" 2>&1 &
  daemon=$!
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
    i=$((i+1))
    if [ $i -gt 400 ] || ! kill -0 $daemon 2>/dev/null; then kill $daemon 2>/dev/null; return 1; fi
    sleep 0.05
  done
}
start_daemon || { echo "FAILED"; exit 1; }
echo "ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
while read cmd; do
  case "$cmd" in
    stop)
      kill $daemon 2>/dev/null
      wait $daemon 2>/dev/null
      until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q false; do sleep 0.05; done
      echo "STOPPED" ;;
    start)
      if start_daemon; then echo "STARTED"; else echo "FAILED"; fi ;;
  esac
done
kill $daemon 2>/dev/null
wait $daemon 2>/dev/null
)";

// The bus of the session: the standard session bus without the system's service files, so
// that a stopped secret service stays stopped instead of being started again on demand.
constexpr char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>%1</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Never stopped from inside the process: the Secret Service client's shared bus connection
// ends the process with SIGTERM when its bus goes away. The session ends itself once the
// process is gone and the pipe to it closes.
KeyringSession* g_session = nullptr;

}  // namespace

KeyringSession& KeyringSession::Shared() {
  if (g_session == nullptr) {
    g_session = new KeyringSession;
    g_session->Start();
  }
  return *g_session;
}

void KeyringSession::Start() {
  if (!dir_.isValid()) {
    error_ = "no temporary folder";
    return;
  }
  const QString root = dir_.path();
  for (const char* sub : {"home", "data", "run", "services"}) QDir(root).mkpath(sub);
  QFile conf(root + "/bus.conf");
  if (!conf.open(QIODevice::WriteOnly) ||
      conf.write(QString::fromLatin1(kBusConfig).arg(root + "/services").toUtf8()) < 0) {
    error_ = "cannot write the bus configuration";
    return;
  }
  conf.close();
  QFile::setPermissions(root + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner);

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", root + "/home");
  env.insert("XDG_DATA_HOME", root + "/data");
  env.insert("XDG_RUNTIME_DIR", root + "/run");
  env.insert("XDG_CONFIG_HOME", root + "/home/.config");
  env.insert("KEYRING_PASSWORD", "throw-away-" + QString::number(QCoreApplication::applicationPid()));
  env.insert("KEYRING_LOG", root + "/daemon.log");
  env.remove("DBUS_SESSION_BUS_ADDRESS");

  session_ = std::make_unique<QProcess>();
  session_->setProcessEnvironment(env);
  session_->setProcessChannelMode(QProcess::SeparateChannels);
  // A group of its own: the session's clean-up signals its process group, which must not be
  // the test's.
  session_->setChildProcessModifier([] { ::setsid(); });
  session_->start("dbus-run-session", {"--config-file=" + root + "/bus.conf", "--", "sh", "-c", kScript});
  if (!session_->waitForStarted(10000)) {
    error_ = "dbus-run-session did not start: " + session_->errorString();
    return;
  }
  QByteArray out;
  while (!out.contains('\n')) {
    if (!session_->waitForReadyRead(30000)) break;
    out += session_->readAllStandardOutput();
  }
  const QByteArray line = out.left(out.indexOf('\n')).trimmed();
  if (!line.startsWith("ADDRESS=")) {
    QFile log(root + "/daemon.log");
    log.open(QIODevice::ReadOnly);
    error_ = "keyring session did not come up: " + QString::fromUtf8(out) +
             QString::fromUtf8(session_->readAllStandardError()) + QString::fromUtf8(log.readAll());
    Stop();
    return;
  }
  address_ = QString::fromUtf8(line.mid(8));
  qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
  ok_ = true;
}

bool KeyringSession::command(const char* cmd, const QByteArray& answer) {
  if (!session_ || session_->state() != QProcess::Running) {
    error_ = "the keyring session is not running";
    return false;
  }
  session_->write(QByteArray(cmd) + "\n");
  QByteArray out;
  while (!out.contains('\n')) {
    if (!session_->waitForReadyRead(30000)) break;
    out += session_->readAllStandardOutput();
  }
  if (out.trimmed() == answer) return true;
  QFile log(dir_.path() + "/daemon.log");
  log.open(QIODevice::ReadOnly);
  error_ = QString::fromLatin1(cmd) + ": " + QString::fromUtf8(out) + QString::fromUtf8(log.readAll());
  return false;
}

bool KeyringSession::StopService() { return command("stop", "STOPPED"); }

bool KeyringSession::StartService() { return command("start", "STARTED"); }

void KeyringSession::Stop() {
  if (!session_) return;
  if (session_->state() != QProcess::NotRunning) {
    session_->closeWriteChannel();
    if (!session_->waitForFinished(5000)) {
      session_->kill();
      session_->waitForFinished(2000);
    }
  }
  session_.reset();
  ok_ = false;
}

ToolResult KeyringSession::SecretTool(const QStringList& args, const QByteArray& input) {
  return RunTool("secret-tool", args, input, 20000);
}

QByteArray KeyringSession::Lookup(const QString& service, const QString& user) {
  ToolResult r = SecretTool({"lookup", "server", service, "user", user});
  if (r.exit_code != 0) return QByteArray();
  return r.out.isNull() ? QByteArray("") : r.out;
}

bool KeyringSession::Store(const QString& service, const QString& user, const QByteArray& secret) {
  ToolResult r = SecretTool({"store", "--label=" + service + " " + user, "server", service, "user",
                             user, "type", "plaintext"},
                            secret);
  return r.exit_code == 0;
}

}  // namespace quibo::testsupport
