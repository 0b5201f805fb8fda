#include "quibo-gui/shell/runlog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/user_dirs.h"
#include "cliconfig/fs_platform.h"
#include "cliconfig/internal.h"
#include "clilog/format.h"
#include "quibo-gui/shell/localproblems.h"
#include "quibo-gui/shell/logredirect.h"

namespace quibo::gui {
namespace {

// Everything here is guarded by logMu.
std::mutex logMu;
std::FILE* logFile = nullptr;
std::string logFileName;
std::string logHeader;          // the first line of every file of this run
std::uint64_t logBytes = 0;     // the open file's size
std::uint64_t logMaxBytes = kRunLogMaxBytes;
unsigned writesSinceSync = 0;

// Standard error writes into the file past logBytes (crash reports, the runtime's own lines):
// every so many lines the size is read back from the file.
constexpr unsigned kSizeSyncEvery = 64;

using cliconfig::detail::FromPath;
using cliconfig::detail::ToPath;

void putLocked(const std::string& buf) {
  std::fwrite(buf.data(), 1, buf.size(), logFile);
  std::fflush(logFile);
  logBytes += buf.size();
  if (++writesSinceSync >= kSizeSyncEvery) {
    writesSinceSync = 0;
    const long at = std::ftell(logFile);
    if (at > 0 && static_cast<std::uint64_t>(at) > logBytes) logBytes = static_cast<std::uint64_t>(at);
  }
}

// The full file becomes ".prev" and a new one starts with the header, standard error with it.
// The file and standard error's copy of it are closed before the rename: Windows renames no
// open file.
void rotateLocked() {
  std::fflush(stderr);
  (void)detail::pointStderrAt(nullptr);
  std::fclose(logFile);
  logFile = nullptr;
  std::error_code ec;
  std::filesystem::rename(ToPath(logFileName), ToPath(logFileName + ".prev"), ec);
  // Without the rename (".prev" held open elsewhere) the file starts afresh all the same: the
  // cap holds either way.
  logFile = detail::createLogFile(logFileName, false);
  logBytes = 0;
  writesSinceSync = 0;
  if (logFile == nullptr) return;
  putLocked(logHeader + '\n');
  (void)detail::pointStderrAt(logFile);
}

void writeLocked(std::string_view line) {
  if (logFile == nullptr) return;
  std::string buf(line);
  buf += '\n';
  // A file holding more than its header is moved aside before a line would take it past the cap.
  if (logBytes + buf.size() > logMaxBytes && logBytes > logHeader.size() + 1) {
    rotateLocked();
    if (logFile == nullptr) return;
  }
  putLocked(buf);
}

}  // namespace

const char* buildOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

const char* buildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "unknown";
#endif
}

std::string logFilePath(std::string_view name) {
  // The same per-user folder as the configuration and the role file.
  Result<std::string> dir = quibo::UserConfigDir();
  if (!dir || dir->empty()) return {};
  return FromPath(ToPath(*dir) / "quibo" / ToPath(std::string(name) + ".log"));
}

void openLogFile() { openLogFile("0.0.0-dev", "dev"); }

void openLogFile(std::string_view version, std::string_view build, std::string_view name,
                 RunLogConfig cfg) {
  const std::string path = logFilePath(name);
  if (path.empty()) return;
  const QString folder = QFileInfo(QString::fromStdString(path)).absolutePath();
  // Without a log the user must still learn why: on standard error (the terminal), in the
  // console and on the window's notice line.
  auto noLog = [&](const std::string& why) {
    noteLocalProblem(clilog::Sprintf("[app] run log %s could not be written: %s; this run keeps no log",
                                     {path, why}),
                     true);
  };
  // Only a missing folder is created; one that exists keeps its mode.
  if (Result<void> made = cliconfig::detail::MkdirAll(folder.toStdString(), cliconfig::detail::kDirMode);
      !made) {
    noLog(made.error().Message());
    return;
  }

  // A log that cannot be moved aside may still be written by another instance: leave it whole
  // and log this run under a name of its own.
  const std::string ownName =
      QDir::toNativeSeparators(
          QDir(folder).filePath(QStringLiteral("%1.%2.log")
                                    .arg(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())))
                                    .arg(QCoreApplication::applicationPid())))
          .toStdString();
  std::string target = path;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(ToPath(path), ec))) {
    std::filesystem::rename(ToPath(path), ToPath(path + ".prev"), ec);
    if (ec) target = ownName;
  }
  std::FILE* f = detail::createLogFile(target, target == path);
  int openError = errno;
  if (f == nullptr && target == path && openError == EEXIST) {
    target = ownName;  // another instance created the file in between
    f = detail::createLogFile(target, false);
    openError = errno;
  }
  if (f == nullptr) {
    noLog(std::strerror(openError));
    return;
  }

  {
    std::lock_guard lock(logMu);
    if (logFile != nullptr) std::fclose(logFile);
    logFile = f;
    logFileName = target;
    logMaxBytes = cfg.max_bytes;
    logBytes = 0;
    writesSinceSync = 0;
    logHeader = clilog::Sprintf("=== quibo-gui %s build %s (%s/%s) session start ===",
                                {version, build, buildOS(), buildArch()});
    putLocked(logHeader + '\n');
  }
  Result<void> redirected = redirectStderr();
  if (!redirected) {
    writeLogLine(clilog::Sprintf("[app] stderr redirect failed: %v", {redirected.error()}));
  }
}

std::string openLogFilePath() {
  std::lock_guard lock(logMu);
  return logFile != nullptr ? logFileName : std::string();
}

Result<void> redirectStderr() {
  std::lock_guard lock(logMu);
  return detail::pointStderrAt(logFile);
}

void writeLogLine(const std::string& line) {
  std::lock_guard lock(logMu);
  writeLocked(line);
}

void flushLogFile() {
  std::lock_guard lock(logMu);
  if (logFile != nullptr) std::fflush(logFile);
}

void closeLogFile() {
  std::lock_guard lock(logMu);
  if (logFile != nullptr) std::fclose(logFile);
  logFile = nullptr;
  logFileName.clear();
}

}  // namespace quibo::gui
