#pragma once

// Linux programs (ffmpeg, GStreamer's tools, socat, python3, node) as peers of the tests, also
// when the Windows test programs run under wine. Wine starts a Linux program from a Windows
// process through its Z: path, but hands back no process handle: no pipes, no wait and no exit
// code. So under wine a small shell script runs the program with its standard streams in files
// and writes its process id and, at its end, its exit code into files beside them
// (linux_peer_windows.cpp; linux_peer_other.cpp on Linux, where the program is simply started).

#include <QByteArray>
#include <QList>
#include <QPair>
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

// This program's name for a Linux path (/proc/net/udp): the path itself on Linux, its Z: name
// under wine; empty on a real Windows.
QString PathOfLinuxFile(const QString& linuxPath);

// The Linux program for a name: its path on the Linux side's search path (on Linux the PATH, then
// /usr/local/bin, /usr/bin, /bin; under wine those three and /usr/lib/wine), or a Linux path
// itself when that file is there; empty when there is none, or when this is a real Windows.
QString LinuxProgram(const QString& name);

// One run of a Linux program as RunTool gives it: its exit code, standard output and error.
// Arguments that are paths of this program (an existing file or folder named with a drive
// letter) reach it as Linux paths.
ToolResult RunLinuxTool(const QString& name, const QStringList& args, const QByteArray& input = {},
                        int timeout_ms = 60000);

// What the Linux side runs to start a program of this platform (the test's own build), with its
// environment changed by env (an empty value removes a variable); arguments given after it reach
// the program. On Linux env(1) and the program; under wine wine64 with a batch file written into
// folder that sets them, as wine gives a program the prefix's own APPDATA and the like, not the
// Linux side's. Empty with *error set when it cannot.
QStringList LinuxCommandOf(const QString& program, const QList<QPair<QString, QString>>& env,
                           const QString& folder, QString* error);

// This platform's own Qt platform plugin, the one that draws on an X server: xcb; windows.
QString NativeQtPlatform();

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
  // Its standard input stays open for Write until CloseInput (or its end); set before Start.
  void SetStreamedInput() { streamed_ = true; }
  // Its waits (for its start, its end) also run the calling thread's event loop, as they do
  // unless this is set false: a caller that holds a lock the thread's handlers take sets it.
  void SetEventsWhileWaiting(bool on) { events_ = on; }
  // A variable of its environment, on top of the one the Linux side has; set before Start.
  void SetEnv(const QString& name, const QString& value) { env_.append({name, value}); }
  // Starts it; false with Error() set when it cannot be started.
  bool Start(const QString& name, const QStringList& args);
  bool Running() const;
  // Waits for its end; false when it runs on after timeout_ms.
  bool WaitForFinished(int timeout_ms);
  // Its exit code once it has ended; -1 before, and when Kill ended it. A program that a signal
  // ended has the shell's 128 + the signal.
  int ExitCode() const;
  QByteArray Stdout() const;
  QByteArray Stderr() const;
  // Its standard output from byte offset from on (what it has written so far).
  QByteArray StdoutFrom(qint64 from) const;
  // With SetStreamedInput: hands data to its standard input; false when it cannot.
  bool Write(const QByteArray& data);
  // With SetStreamedInput: ends its standard input. What Write handed over just before may not
  // reach it any more.
  void CloseInput();
  // Asks it to end (SIGTERM), without waiting.
  void Terminate();
  // Ends it (SIGKILL) and waits for that.
  void Kill();
  QString Error() const { return error_; }

 private:
  QString file(const char* name) const;
  void signal(const char* pidFile, const char* name);
  void pause() const;

  std::unique_ptr<QTemporaryDir> dir_;
  QByteArray input_;
  bool streamed_ = false;
  bool events_ = true;
  QList<QPair<QString, QString>> env_;
  QString error_;
  bool started_ = false;
  bool killed_ = false;
};

}  // namespace quibo::testsupport
