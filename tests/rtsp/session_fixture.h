#pragma once

// Loads the recorded ffprobe sessions of tests/fixtures/rtsp (written by capture.py).

#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace quibo::rtsp::testing {

struct Read {
  bool towardCamera = false;  // ">" records: bytes ffprobe sent
  Bytes data;
};

struct Session {
  std::map<std::string, std::string> meta;
  std::vector<Read> reads;

  std::vector<std::string> MetaList(const std::string& key) const;  // blank-separated values
  Bytes Joined(bool towardCamera) const;
};

// Empty reads and a non-empty error on a missing or malformed file.
Session LoadSession(const std::string& name, std::string* error);

inline const char* const kSessionFiles[] = {"udp_session.txt", "tcp_session.txt"};

}  // namespace quibo::rtsp::testing
