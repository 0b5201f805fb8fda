// The log pipe's own system calls (logredirect_windows.cpp, logredirect_other.cpp) with real OS
// pipes and threads, the same on every system.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "quibo-gui/shell/console.h"
#include "quibo-gui/shell/logredirect.h"

namespace quibo::gui {
namespace {

std::string readAllFrom(int fd) {
  std::string out;
  char buf[3000];  // smaller than what the writer puts in one call
  for (;;) {
    const long long got = detail::readFd(fd, buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// More than a pipe holds (64 KiB on Linux, 4 KiB by default for CreatePipe), in writes of
// uneven sizes: every byte arrives in order, and the end comes when the writer closes.
TEST(LogRedirectPipe, CarriesEveryByteInOrderAndEndsWithItsWriter) {
  Result<detail::PipeFds> fds = detail::makePipe();
  ASSERT_TRUE(fds.has_value()) << fds.error().Message();
  std::string sent;
  for (int i = 0; sent.size() < 700000; ++i) sent += "line " + std::to_string(i) + std::string(i % 97, 'x') + "\n";
  bool wrote = false;
  std::thread writer([&] {
    std::size_t at = 0;
    for (std::size_t n = 1; at < sent.size(); n = n * 3 % 70001 + 1) {
      const std::size_t chunk = std::min(n, sent.size() - at);
      if (!detail::writeFd(fds->write, sent.data() + at, chunk)) return;
      at += chunk;
    }
    wrote = true;
    detail::closeFd(fds->write);
  });
  const std::string got = readAllFrom(fds->read);
  writer.join();
  detail::closeFd(fds->read);
  EXPECT_TRUE(wrote);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes differ";
}

// With the console gone, a write fails instead of ending the process.
TEST(LogRedirectPipe, AWriteWithoutAReaderFails) {
  detail::ignoreBrokenPipe();
  Result<detail::PipeFds> fds = detail::makePipe();
  ASSERT_TRUE(fds.has_value()) << fds.error().Message();
  detail::closeFd(fds->read);
  EXPECT_FALSE(detail::writeFd(fds->write, "lost\n", 5));
  detail::closeFd(fds->write);
}

// The console's reader on the system's pipe: lines with either line end, a line longer than one
// read, and the unfinished rest dropped at the end of the stream.
TEST(LogRedirectPipe, TheConsoleReaderSplitsWhatThePipeCarries) {
  Result<detail::PipeFds> fds = detail::makePipe();
  ASSERT_TRUE(fds.has_value()) << fds.error().Message();
  ConsoleState state;
  std::thread reader([&] { state.pumpRuntimeLog(fds->read); });
  const std::string longWord(10000, 'a');
  const std::string text = "2026/01/02 15:04:05.123456 [RTP] first\r\npartial line\nsecond\n" + longWord + "\nunfinished";
  EXPECT_TRUE(detail::writeFd(fds->write, text.data(), text.size()));
  detail::closeFd(fds->write);
  reader.join();  // the end of the stream ends the reader
  detail::closeFd(fds->read);
  const std::vector<logLine> logs = state.logsCopy();
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0], (logLine{"15:04:05.123", "info", "RTP", "first"}));
  EXPECT_EQ(logs[1].msg, "partial line");
  EXPECT_EQ(logs[2].msg, "second");
  EXPECT_EQ(logs[3].msg, longWord);
}

}  // namespace
}  // namespace quibo::gui
