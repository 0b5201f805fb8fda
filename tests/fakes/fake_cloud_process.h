#pragma once

// fake-cloud as a program of its own, for the tests that start it: its merged output gathered as
// it comes, and the process killed when the test ends.

#include <QByteArray>
#include <QProcess>
#include <QStringList>

#include "support/tools.h"

namespace quibo::testsupport {

class FakeCloudProcess {
 public:
  explicit FakeCloudProcess(const QStringList& args) {
    p_.setProcessChannelMode(QProcess::MergedChannels);
    p_.start(QStringLiteral(QUIBO_FAKE_CLOUD_EXE), args);
  }
  ~FakeCloudProcess() {
    p_.kill();
    p_.waitForFinished(10000);
  }
  FakeCloudProcess(const FakeCloudProcess&) = delete;
  FakeCloudProcess& operator=(const FakeCloudProcess&) = delete;

  // Waits up to 20 s, or until the program ends, for the n-th occurrence of line in its output.
  bool waitFor(const char* line, int n = 1) {
    return WaitUntil(
               [&] {
                 read();
                 return out_.count(line) >= n || p_.state() == QProcess::NotRunning;
               },
               20000) &&
           out_.count(line) >= n;
  }
  // Everything it has printed so far.
  const QByteArray& output() {
    read();
    return out_;
  }
  qint64 processId() const { return p_.processId(); }

 private:
  void read() { out_ += p_.readAll(); }

  QProcess p_;
  QByteArray out_;
};

}  // namespace quibo::testsupport
