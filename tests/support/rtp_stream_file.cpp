/*
 * Converts between a list of packets and one length-prefixed byte stream, in memory or through a
 * file. The file functions only add I/O and error text around the in-memory pair.
 */
#include "support/rtp_stream_file.h"

#include <QFile>

namespace quibo::testsupport {

// An empty stream gives an empty list, and a zero length gives an empty packet. For example, 00 02
// AA BB 00 01 CC splits into AA BB and CC.
Result<std::vector<Bytes>> ParseRTPStream(ByteView stream) {
  std::vector<Bytes> out;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    // pos never passes the end, so the subtraction cannot wrap.
    if (stream.size() - pos < 2) return ErrRTPStreamTruncated;
    const std::size_t n = GetU16(stream.data() + pos);
    pos += 2;
    if (stream.size() - pos < n) return ErrRTPStreamTruncated;
    // Copies the bytes, so packets outlive the buffer behind the view.
    out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(pos),
                     stream.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  return out;
}

Result<std::vector<Bytes>> ReadRTPStreamFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    return Error::New("open " + path.toStdString() + ": " + f.errorString().toStdString());
  }
  const QByteArray data = f.readAll();
  auto packets = ParseRTPStream(
      ByteView(reinterpret_cast<const std::uint8_t*>(data.constData()), data.size()));
  // Adds the path, since the parser does not know which file it reads.
  if (!packets) return packets.error().Wrap(path.toStdString());
  return packets;
}

Bytes EncodeRTPStream(const std::vector<Bytes>& packets) {
  Bytes out;
  for (const Bytes& p : packets) {
    AppendU16(out, static_cast<std::uint16_t>(p.size()));
    AppendBytes(out, p);
  }
  return out;
}

Result<void> WriteRTPStreamFile(const QString& path, const std::vector<Bytes>& packets) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    return Error::New("create " + path.toStdString() + ": " + f.errorString().toStdString());
  }
  const Bytes data = EncodeRTPStream(packets);
  // A short write counts as failure too.
  if (f.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size())) !=
      static_cast<qint64>(data.size())) {
    return Error::New("write " + path.toStdString() + ": " + f.errorString().toStdString());
  }
  return {};
}

}  // namespace quibo::testsupport
