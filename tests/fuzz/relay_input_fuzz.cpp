// The relay tab's readers of typed and downloaded texts on arbitrary bytes: the session id and
// key of the connection info, and the drone-link checks. None may crash; each answer must be
// consistent with the text it came from.
#include <QByteArray>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/host_port.h"
#include "quibo-gui/shell/link.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quibo::gui;
  const std::string in(reinterpret_cast<const char*>(data), size);

  quibo::Result<std::uint32_t> id = parseSessionHex(in);
  if (!id) check(id.error().Message().rfind("invalid session id \"", 0) == 0);

  const std::string key = decodeAPIKey(in);
  if (key != in) {
    check(key.size() == 16 || key.size() == 32 || key.size() == 64);
    check(in.size() == 2 * key.size());
    check(QByteArray::fromStdString(key).toHex().toStdString() == lower(in));
  }

  const std::string ip = canonicalIPv4(in);
  check(isIPv4(in) == !ip.empty());
  if (!ip.empty()) {
    // Canonical text is its own canonical form and at most 15 bytes.
    check(canonicalIPv4(ip) == ip && ip.size() <= 15);
    DroneLink d;
    d.droneIP = in;
    check(droneMavAddr(d) == ip + ":14550");
  }

  if (isHostPort(in)) {
    std::string host, port;
    check(quibo::SplitHostPort(trimmed(in), host, port) && !host.empty());
    check(isPort(port));
  }
  if (isPort(in)) {
    DroneLink d;
    d.rtpSinkPort = in;
    const int n = rtpSinkPortNum(d);
    check(n >= 1 && n <= 65535);
  }
  (void)isDroneRTSPAddr(in);
  return 0;
}
