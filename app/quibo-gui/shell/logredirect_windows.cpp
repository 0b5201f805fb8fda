#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <QFile>
#include <QString>
#include <cerrno>
#include <cstring>

#include "quibo-gui/shell/logredirect.h"

namespace quibo::gui::detail {
namespace {

Error lastError(const char* what) {
  return Error::New(std::string(what) + ": Windows error " + std::to_string(GetLastError()));
}

Error errnoError(const char* what) {
  return Error::New(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// Qt creates the file with an ACL for the user alone (the counterpart of an owner-only mode);
// the C stream then opens what Qt created. The C runtime's own "x" mode cannot be used for the
// exclusive create: msvcrt ignores it (and truncates a log another instance is writing).
std::FILE* createLogFile(const std::string& utf8Path, bool exclusive) {
  const QString path = QString::fromStdString(utf8Path);
  {
    QFile created(path);
    const QIODevice::OpenMode mode =
        QIODevice::WriteOnly | (exclusive ? QIODevice::NewOnly : QIODevice::Truncate);
    if (!created.open(mode, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) return nullptr;
  }
  return _wfopen(path.toStdWString().c_str(), L"r+b");
}

Result<void> pointStderrAt(std::FILE* f) {
  if (f == nullptr) {
    // The C runtime's descriptor 2 may still hold the run log open, and an open file cannot be
    // renamed: point it at NUL (its dup2 sets the handle too, so the handle comes after).
    if (_fileno(stderr) >= 0) {
      std::fflush(stderr);
      const int nul = _open("NUL", _O_WRONLY | _O_BINARY);
      if (nul < 0) return errnoError("_open NUL");
      const int rc = _dup2(nul, _fileno(stderr));
      _close(nul);
      if (rc != 0) return errnoError("_dup2");
    }
    if (!SetStdHandle(STD_ERROR_HANDLE, INVALID_HANDLE_VALUE)) return lastError("SetStdHandle");
    return {};
  }
  const int fd = _fileno(f);
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return errnoError("_get_osfhandle");
  if (!SetStdHandle(STD_ERROR_HANDLE, handle)) return lastError("SetStdHandle");
  // The C runtime keeps its own descriptor 2; a GUI program starts without one, so give the
  // stream a descriptor first.
  if (_fileno(stderr) < 0) {
    FILE* ignored = nullptr;
    freopen_s(&ignored, "NUL", "w", stderr);
  }
  std::fflush(stderr);
  if (_dup2(fd, _fileno(stderr)) != 0) return errnoError("_dup2");
  return {};
}

Result<PipeFds> makePipe() {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return lastError("CreatePipe");
  const int rfd = _open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY | _O_BINARY);
  if (rfd < 0) {
    CloseHandle(r);
    CloseHandle(w);
    return errnoError("_open_osfhandle");
  }
  const int wfd = _open_osfhandle(reinterpret_cast<intptr_t>(w), _O_WRONLY | _O_BINARY);
  if (wfd < 0) {
    _close(rfd);
    CloseHandle(w);
    return errnoError("_open_osfhandle");
  }
  return PipeFds{rfd, wfd};
}

Result<void> pointStdoutAt(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return errnoError("_get_osfhandle");
  if (!SetStdHandle(STD_OUTPUT_HANDLE, handle)) return lastError("SetStdHandle");
  if (_fileno(stdout) < 0) {
    FILE* ignored = nullptr;
    freopen_s(&ignored, "NUL", "w", stdout);
  }
  std::fflush(stdout);
  if (_dup2(fd, _fileno(stdout)) != 0) return errnoError("_dup2");
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return {};
}

long long readFd(int fd, char* buf, std::size_t n) {
  const unsigned int want = n > 0x7fffffffu ? 0x7fffffffu : static_cast<unsigned int>(n);
  return _read(fd, buf, want);
}

bool writeFd(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const unsigned int chunk = n > 0x7fffffffu ? 0x7fffffffu : static_cast<unsigned int>(n);
    const int put = _write(fd, data, chunk);
    if (put < 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

void closeFd(int fd) { _close(fd); }

// Windows has no SIGPIPE: a write to a pipe without a reader simply fails.
void ignoreBrokenPipe() {}

}  // namespace quibo::gui::detail

#endif  // _WIN32
