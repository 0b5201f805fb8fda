// On Windows the run log and the log pipe replace the process's standard handles as well as the
// C runtime's descriptors (logredirect_windows.cpp): what goes through either reaches the target.
#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "quibo-gui/shell/logredirect.h"

namespace quibo::gui {
namespace {

// The process's standard handle and C descriptor for one stream, put back at the end.
class SavedStdStream {
 public:
  SavedStdStream(DWORD which, std::FILE* stream)
      : which_(which), stream_(stream), handle_(GetStdHandle(which)), fd_(_dup(_fileno(stream))) {}
  ~SavedStdStream() {
    std::fflush(stream_);
    if (fd_ >= 0) {
      _dup2(fd_, _fileno(stream_));
      _close(fd_);
    }
    SetStdHandle(which_, handle_);
  }

 private:
  DWORD which_;
  std::FILE* stream_;
  HANDLE handle_;
  int fd_;
};

bool writeHandle(HANDLE h, const std::string& s) {
  DWORD put = 0;
  return WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &put, nullptr) && put == s.size();
}

TEST(LogRedirectHandles, StandardOutputThroughTheHandleAndTheCStreamReachesThePipe) {
  Result<detail::PipeFds> fds = detail::makePipe();
  ASSERT_TRUE(fds.has_value()) << fds.error().Message();
  std::string got;
  std::thread reader([&] {
    char buf[512];
    for (long long n; (n = detail::readFd(fds->read, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  {
    SavedStdStream saved(STD_OUTPUT_HANDLE, stdout);
    ASSERT_TRUE(detail::pointStdoutAt(fds->write).has_value());
    // (The C runtime's dup2 onto descriptor 1 sets the handle to a duplicate of the pipe's.)
    std::printf("through the C stream\n");  // unbuffered: no flush needed
    EXPECT_TRUE(writeHandle(GetStdHandle(STD_OUTPUT_HANDLE), "through the handle\n"));
  }
  detail::closeFd(fds->write);  // with the C descriptor put back, the last write end
  reader.join();
  detail::closeFd(fds->read);
  EXPECT_EQ(got, "through the C stream\nthrough the handle\n");
}

TEST(LogRedirectHandles, StandardErrorGoesToTheFileOrToNothing) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const std::string path = QDir::toNativeSeparators(tmp.filePath("quibo-gui.log")).toStdString();
  std::FILE* f = detail::createLogFile(path, true);
  ASSERT_NE(f, nullptr);
  {
    SavedStdStream saved(STD_ERROR_HANDLE, stderr);
    ASSERT_TRUE(detail::pointStderrAt(f).has_value());
    std::fprintf(stderr, "through the C stream\n");
    std::fflush(stderr);
    EXPECT_TRUE(writeHandle(GetStdHandle(STD_ERROR_HANDLE), "through the handle\n"));
    ASSERT_TRUE(detail::pointStderrAt(nullptr).has_value());
    EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), INVALID_HANDLE_VALUE);
    // Nothing holds the file any more: once closed it can be moved aside (the run log's cap).
    std::fclose(f);
    f = nullptr;
    EXPECT_TRUE(QFile::rename(QString::fromStdString(path), QString::fromStdString(path + ".prev")));
    EXPECT_TRUE(QFile::rename(QString::fromStdString(path + ".prev"), QString::fromStdString(path)));
  }
  QFile log(QString::fromStdString(path));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  EXPECT_EQ(log.readAll().toStdString(), "through the C stream\nthrough the handle\n");
}

}  // namespace
}  // namespace quibo::gui

#endif  // _WIN32
