/*
 * Packs a JPEG with its JSON metadata into one byte buffer, and computes a keyed signature over a
 * timestamp and a body.
 */
#include "detectionframe/detectionframe.h"

#include <QByteArray>
#include <QMessageAuthenticationCode>

#include "base/json_writer.h"

namespace quibo::detectionframe {
namespace {

const char* Chars(ByteView b) { return reinterpret_cast<const char*>(b.data()); }
qsizetype Size(ByteView b) { return static_cast<qsizetype>(b.size()); }

}  // namespace

Result<Bytes> Marshal(ByteView jpeg, const Meta& meta) {
  JsonWriter w;
  w.BeginObject()
      .TimeField("ts", meta.TS)
      .StringField("flight_id", meta.FlightID)
      .StringField("feed_id", meta.FeedID)
      .EndObject();
  Result<std::string> header = w.Finish();
  if (!header) return header.error();

  Bytes body;
  body.reserve(4 + header->size() + jpeg.size());
  // Counts the JSON alone: with a 70-byte header the image starts at offset 74 and runs to the end
  // of the buffer.
  AppendU32(body, static_cast<std::uint32_t>(header->size()));
  AppendBytes(body, AsBytes(*header));
  AppendBytes(body, jpeg);
  return body;
}

std::string SignIngest(ByteView key, std::string_view timestamp, ByteView body) {
  // Qt 6.4 takes the key only as a QByteArray.
  QMessageAuthenticationCode mac(QCryptographicHash::Sha256, QByteArray(Chars(key), Size(key)));
  mac.addData(timestamp.data(), static_cast<qsizetype>(timestamp.size()));
  // The separator marks where the timestamp ends; without it "12" with body "3" would hash like
  // "1" with body "23".
  mac.addData("\n", 1);
  mac.addData(Chars(body), Size(body));
  return mac.result().toHex().toStdString();
}

}  // namespace quibo::detectionframe
