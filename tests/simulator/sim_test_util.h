#pragma once

// Shared by the simulator's suites: hex texts and the runners on a thread of their own.

#include <QByteArray>
#include <string>

#include "base/bytes.h"
#include "support/runner_thread.h"

namespace quibo::simulator::testing {

inline std::string Hex(ByteView b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()))
      .toHex()
      .toStdString();
}
inline Bytes FromHex(const std::string& h) {
  const QByteArray raw = QByteArray::fromHex(QByteArray::fromStdString(h));
  return Bytes(raw.begin(), raw.end());
}

using Runner = testsupport::RunnerThread;

}  // namespace quibo::simulator::testing
