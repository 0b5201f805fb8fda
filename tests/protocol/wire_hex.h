/*
 * Converts between hex text and raw bytes and joins byte runs, so that tests can state packets as
 * text.
 */
#pragma once

// Hex text <-> bytes for writing wire fixtures readably ("51 42 02", blanks ignored).

#include <QByteArray>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace quibo::protocol::testing {

inline Bytes FromHex(std::string_view hex) {
  QByteArray compact;
  for (char c : hex) {
    if (c != ' ') compact.append(c);
  }
  // fromHex skips characters that are not hex digits, so a typo in a fixture gives different bytes
  // and no error.
  const QByteArray raw = QByteArray::fromHex(compact);
  return Bytes(raw.begin(), raw.end());
}

inline std::string Hex(ByteView b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()))
      .toHex()
      .toStdString();
}

inline Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) AppendBytes(out, p);
  return out;
}

}  // namespace quibo::protocol::testing
