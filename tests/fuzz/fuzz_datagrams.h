#pragma once

// What the engines' control-reader fuzz targets share: one input cut into datagrams, a check
// that aborts, and the Qt application the engines need.

#include <QCoreApplication>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "clilog/clilog.h"

namespace quibo::fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// Cuts the input at every "QB\x02" (the start of an envelope) after its first byte, so a seed is
// a run of envelopes that the reader sees in order.
inline std::vector<ByteView> SplitDatagrams(ByteView in) {
  std::vector<ByteView> out;
  std::size_t start = 0;
  for (std::size_t i = 1; i + 2 < in.size(); ++i) {
    if (in[i] == 'Q' && in[i + 1] == 'B' && in[i + 2] == 0x02) {
      out.push_back(in.subspan(start, i - start));
      start = i;
    }
  }
  out.push_back(in.subspan(start));
  return out;
}

// An OPEN_TUNNEL datagram: the most tunnels a run of datagrams can have opened.
inline bool IsOpenTunnel(ByteView d) { return d.size() >= 4 && d[3] == 0x11; }

// The application object for the whole run, with the log silenced.
inline void InitEngineFuzz(int* argc, char*** argv) {
  static QCoreApplication app(*argc, *argv);
  clilog::SetOutput([](std::string_view) {});
}

}  // namespace quibo::fuzz
