/*
 * Turns RTCP payloads into a pcap capture in memory, has tshark dissect it and parses the
 * tab-separated text that comes back. Control runs one way: the capture is built and written to a
 * temporary folder, tshark reads it, and its output must hold one line per datagram, in order, so
 * results line up with the input by index. The first failure stops the work and sets the error
 * text. Packets decoded before that stay in the result, so callers should look at the error first.
 */
#include "support/rtcp_check.h"

#include <QFile>
#include <bit>
#include <QTemporaryDir>

#include "support/tools.h"

namespace quibo::testsupport {
namespace {

constexpr std::uint32_t kLinkTypeRaw = 101;  // raw IPv4/IPv6, no link-layer header
constexpr std::uint16_t kSrcPort = 40000;

// Pcap headers are little-endian here while the IP and UDP fields inside each frame are
// big-endian, hence these two helpers beside the AppendU16 family.
void appendLE16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void appendLE32(Bytes& b, std::uint32_t v) {
  appendLE16(b, static_cast<std::uint16_t>(v));
  appendLE16(b, static_cast<std::uint16_t>(v >> 16));
}

// One's complement sum over 16-bit words: carries above bit 15 are folded back in until none
// remain, then the result is inverted. A trailing odd byte would be ignored, so n must be even;
// the caller passes 20.
std::uint16_t ipChecksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += GetU16(p + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// "0x0011" or "17" -> 17; false when it is no number.
bool parseNumber(const QByteArray& text, std::uint64_t& out) {
  bool ok = false;
  // Base 0 lets the prefix choose the radix, so both hex and decimal columns parse. On failure out
  // becomes 0.
  out = text.trimmed().toULongLong(&ok, 0);
  return ok;
}

// Appends to out. An empty field is a valid empty list, but an empty element between commas, or a
// value such as 0x10000, fails and may leave earlier elements in out.
bool parseList(const QByteArray& field, std::vector<std::uint16_t>& out) {
  if (field.isEmpty()) return true;
  for (const QByteArray& part : field.split(',')) {
    std::uint64_t v = 0;
    if (!parseNumber(part, v) || v > 0xFFFF) return false;
    out.push_back(static_cast<std::uint16_t>(v));
  }
  return true;
}

}  // namespace

Bytes BuildUDPPcap(const std::vector<Bytes>& payloads, std::uint16_t dst_port) {
  Bytes out;
  appendLE32(out, 0xa1b2c3d4);  // microsecond timestamps, written little-endian
  appendLE16(out, 2);
  appendLE16(out, 4);
  appendLE32(out, 0);  // time zone
  appendLE32(out, 0);  // accuracy
  appendLE32(out, 65535);
  appendLE32(out, kLinkTypeRaw);
  std::uint32_t n = 0;
  for (const Bytes& payload : payloads) {
    Bytes frame;
    // Lengths include their own headers: a 16-byte payload gives udpLen 24 and ipLen 44. Both are
    // 16-bit fields, so a payload can have at most 65507 bytes.
    const auto udpLen = static_cast<std::uint16_t>(8 + payload.size());
    const auto ipLen = static_cast<std::uint16_t>(20 + udpLen);
    AppendU8(frame, 0x45);  // IPv4, 20-byte header
    AppendU8(frame, 0);
    AppendU16(frame, ipLen);
    AppendU16(frame, static_cast<std::uint16_t>(n + 1));  // identification
    AppendU16(frame, 0x4000);                             // don't fragment
    AppendU8(frame, 64);                                  // TTL
    AppendU8(frame, 17);                                  // UDP
    AppendU16(frame, 0);                                  // checksum, filled in below
    AppendU32(frame, 0x7F000001);
    AppendU32(frame, 0x7F000001);
    // The checksum covers the 20 header bytes with its own field still zero, so it has to be
    // computed after both addresses are in and before the UDP header follows.
    PutU16(frame.data() + 10, ipChecksum(frame.data(), 20));
    AppendU16(frame, kSrcPort);
    AppendU16(frame, dst_port);
    AppendU16(frame, udpLen);
    AppendU16(frame, 0);  // no UDP checksum
    AppendBytes(frame, payload);

    // Each frame is stamped one second after the previous one, which keeps the capture in time
    // order and its bytes reproducible.
    appendLE32(out, 1'700'000'000 + n);  // seconds
    appendLE32(out, 0);                  // microseconds
    // Captured length and original length are equal because no frame is cut.
    appendLE32(out, static_cast<std::uint32_t>(frame.size()));
    appendLE32(out, static_cast<std::uint32_t>(frame.size()));
    AppendBytes(out, frame);
    ++n;
  }
  return out;
}

RTCPCheckResult DecodeRTCPWithTshark(const std::vector<Bytes>& packets, std::uint16_t port) {
  RTCPCheckResult result;
  // Deletes the folder when the function returns, so it must stay in scope until tshark has
  // finished reading.
  QTemporaryDir dir;
  if (!dir.isValid()) {
    result.error = "cannot make a temporary folder";
    return result;
  }
  const QString path = dir.filePath("rtcp.pcap");
  {
    // The inner block closes the file, and so flushes it, before tshark opens it.
    QFile f(path);
    const Bytes pcap = BuildUDPPcap(packets, port);
    if (!f.open(QIODevice::WriteOnly) ||
        f.write(reinterpret_cast<const char*>(pcap.data()), static_cast<qint64>(pcap.size())) !=
            static_cast<qint64>(pcap.size())) {
      result.error = "cannot write " + path.toStdString();
      return result;
    }
  }
  // tshark may warn on stderr (running as root, for one); only stdout and the exit code count.
  const ToolResult r = RunTool(
      "tshark", {"-r", path, "-d", QString("udp.port==%1,rtcp").arg(port), "-T", "fields", "-E",
                 "separator=/t", "-E", "occurrence=a", "-E", "aggregator=,", "-e", "rtcp.pt",
                 "-e", "rtcp.rtpfb.fmt", "-e", "rtcp.senderssrc", "-e", "rtcp.mediassrc", "-e",
                 "rtcp.rtpfb.nack_pid", "-e", "rtcp.rtpfb.nack_blp", "-e", "rtcp.length_check",
                 "-e", "_ws.malformed"});
  if (r.exit_code != 0) {
    result.error = "tshark failed (exit " + std::to_string(r.exit_code) +
                   "): " + r.err.left(500).toStdString();
    return result;
  }
  // The final newline yields an empty last element. A datagram with no matching fields still
  // prints its tabs, so dropping empty lines does not lose it.
  QList<QByteArray> lines = r.out.split('\n');
  while (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
  if (static_cast<std::size_t>(lines.size()) != packets.size()) {
    result.error = "tshark gave " + std::to_string(lines.size()) + " lines for " +
                   std::to_string(packets.size()) + " datagrams: " + r.out.toStdString();
    return result;
  }
  for (const QByteArray& line : lines) {
    const QList<QByteArray> f = line.split('\t');
    if (f.size() != 8) {
      result.error = "unexpected tshark line: " + line.toStdString();
      return result;
    }
    RTCPDecoded d;
    std::uint64_t v = 0;
    // A field that occurs several times in a datagram arrives comma-joined; the first value is
    // taken. An absent field leaves the default in place.
    if (!f[0].isEmpty() && parseNumber(f[0].split(',').front(), v)) d.packet_type = int(v);
    if (!f[1].isEmpty() && parseNumber(f[1].split(',').front(), v)) d.fmt = int(v);
    if (parseNumber(f[2].split(',').front(), v)) d.sender_ssrc = static_cast<std::uint32_t>(v);
    if (parseNumber(f[3].split(',').front(), v)) d.media_ssrc = static_cast<std::uint32_t>(v);
    if (!parseList(f[4], d.lost) || !parseList(f[5], d.blps)) {
      result.error = "unexpected tshark numbers: " + line.toStdString();
      return result;
    }
    // tshark lists a PID, then every number its BLP names, then the next PID.
    std::size_t at = 0;
    // Walks lost by stride to pick out the PIDs. With lost 100,101,103 and a single BLP of 0x0005,
    // two bits are set, so 100 is the PID and the index moves by 3 to the end.
    for (std::uint16_t blp : d.blps) {
      if (at >= d.lost.size()) {
        result.error = "tshark gave fewer PIDs than BLPs: " + line.toStdString();
        return result;
      }
      d.pids.push_back(d.lost[at]);
      at += 1 + static_cast<std::size_t>(std::popcount(blp));
    }
    // The last stride can overshoot as well as fall short, so this tests for inequality. Without
    // any NACK both sides are 0.
    if (at != d.lost.size()) {
      result.error = "tshark's lost numbers do not match its BLPs: " + line.toStdString();
      return result;
    }
    // In a compound datagram one value of 1 is enough.
    d.length_ok = f[6].split(',').contains("1");
    d.malformed = !f[7].isEmpty();
    result.packets.push_back(std::move(d));
  }
  return result;
}

}  // namespace quibo::testsupport
