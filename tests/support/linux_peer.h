#pragma once

// Linux programs (ffmpeg, GStreamer's tools, socat, python3, node) as peers of the tests, also
// when the Windows test programs run under wine. Wine starts a Linux program from a Windows
// process through its Z: path, but hands back no process handle: no pipes, no wait and no exit
// code. So under wine a small shell script runs the program with its standard streams in files
// and writes its process id and, at its end, its exit code into files beside them
// (linux_peer_windows.cpp; linux_peer_other.cpp on Linux, where the program is simply started).

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "support/tools.h"

namespace quibo::testsupport {

// True when this Windows program runs under wine; false on Linux and on a real Windows.
bool UnderWine();

// A Linux path (/usr/bin/ffmpeg) for a path of this program (C:\users\...\x, or the Linux path
// itself on Linux); empty when it has none.
QString LinuxPathOf(const QString& path);

// The Linux program for a name: its path on the Linux side's search path (/usr/local/bin,
// /usr/bin, /bin), empty when there is none, or when this is a real Windows.
QString LinuxProgram(const QString& name);

// One run of a Linux program as RunTool gives it: its exit code, standard output and error.
// Arguments that are paths of this program (an existing file or folder named with a drive
// letter) reach it as Linux paths.
ToolResult RunLinuxTool(const QString& name, const QStringList& args, const QByteArray& input = {},
                        int timeout_ms = 60000);

// Starts a Linux program (a Linux path) with these arguments and lets it run on its own; false
// with *error set when it could not be started. The platform's part.
bool StartDetachedLinux(const QString& linuxProgram, const QStringList& args, QString* error);

// A Linux program running as a peer, its standard output and error in files of its own. The
// same shell script runs it on Linux, so the way it is run is tested there too.
class LinuxPeer {
 public:
  LinuxPeer();
  ~LinuxPeer();  // kills a program still running
  LinuxPeer(const LinuxPeer&) = delete;
  LinuxPeer& operator=(const LinuxPeer&) = delete;

  // What it reads on its standard input (else nothing); set before Start.
  void SetInput(const QByteArray& input) { input_ = input; }
  // Starts it; false with Error() set when it cannot be started.
  bool Start(const QString& name, const QStringList& args);
  bool Running() const;
  // Waits for its end; false when it runs on after timeout_ms.
  bool WaitForFinished(int timeout_ms);
  // Its exit code once it has ended; -1 before, and when it was killed.
  int ExitCode() const;
  QByteArray Stdout() const;
  QByteArray Stderr() const;
  // Ends it (SIGKILL) and waits for that.
  void Kill();
  QString Error() const { return error_; }

 private:
  QString file(const char* name) const;

  std::unique_ptr<QTemporaryDir> dir_;
  QByteArray input_;
  QString error_;
  bool started_ = false;
  bool killed_ = false;
};

}  // namespace quibo::testsupport
