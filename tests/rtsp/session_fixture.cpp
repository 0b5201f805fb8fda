#include "session_fixture.h"

#include <fstream>
#include <sstream>

namespace quibo::rtsp::testing {

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(const std::string& s, Bytes& out) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(static_cast<std::uint8_t>(s[i]));
      continue;
    }
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      case 'x': {
        int hi = i + 1 < s.size() ? Hex(s[i + 1]) : -1;
        int lo = i + 2 < s.size() ? Hex(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> Session::MetaList(const std::string& key) const {
  std::vector<std::string> out;
  auto it = meta.find(key);
  if (it == meta.end()) return out;
  std::istringstream in(it->second);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

Bytes Session::Joined(bool towardCamera) const {
  Bytes out;
  for (const Read& r : reads) {
    if (r.towardCamera == towardCamera) out.insert(out.end(), r.data.begin(), r.data.end());
  }
  return out;
}

Session LoadSession(const std::string& name, std::string* error) {
  Session s;
  const std::string path = std::string(QUIBO_SOURCE_DIR) + "/tests/fixtures/rtsp/" + name;
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open " + path;
    return s;
  }
  std::size_t expected = 0;
  std::string line;
  auto finish = [&]() -> bool {
    return s.reads.empty() || s.reads.back().data.size() == expected;
  };
  while (std::getline(in, line)) {
    if (line.rfind("# ", 0) == 0) {
      std::size_t colon = line.find(": ");
      if (colon != std::string::npos) s.meta[line.substr(2, colon - 2)] = line.substr(colon + 2);
      else if (line.back() == ':') s.meta[line.substr(2, line.size() - 3)] = "";
      continue;
    }
    if (line.rfind("  ", 0) == 0) {
      if (s.reads.empty() || !Unescape(line.substr(2), s.reads.back().data)) {
        *error = "bad data line in " + path + ": " + line;
        return {};
      }
      continue;
    }
    if (line.size() > 2 && (line[0] == '>' || line[0] == '<') && line[1] == ' ') {
      if (!finish()) {
        *error = "read length mismatch in " + path;
        return {};
      }
      s.reads.push_back(Read{line[0] == '>', {}});
      expected = std::stoul(line.substr(2));
      continue;
    }
    *error = "unexpected line in " + path + ": " + line;
    return {};
  }
  if (!finish() || s.reads.empty()) {
    *error = "truncated or empty " + path;
    return {};
  }
  return s;
}

}  // namespace quibo::rtsp::testing
