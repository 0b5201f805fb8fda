// Decoding a 1,200-byte tunnel-data datagram and encoding it again: the span-based codec into a
// caller's buffer against the same round trip done with QDataStream over QByteArrays.

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>

#include "protocol/envelope.h"

namespace {

using quibo::Bytes;
using namespace quibo::protocol;

// Each benchmark starts from the datagram MakeDatagram builds and turns it into fields and back
// once per iteration. The span side reuses one output buffer, while the QDataStream side allocates
// a payload and an output array each time. Both report one item and one datagram's length per
// iteration, so their rates compare directly.
constexpr std::size_t kPayloadLen = 1200;

Bytes MakeDatagram() {
  Bytes payload(kPayloadLen);
  // The cast keeps the low byte: i = 9 gives 279, stored as 23. As 31 is odd, the pattern repeats
  // only after 256 bytes.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  return EncodeEnvelope(Envelope{TypeTunnelData, 0x12345678, 5, payload});
}

void BM_EnvelopeSpanDecodeEncode(benchmark::State& state) {
  const Bytes in = MakeDatagram();
  // Allocated once outside the loop and larger than the whole datagram.
  Bytes out(2048);
  for (auto _ : state) {
    auto env = DecodeEnvelope(in);
    if (!env) {
      state.SkipWithError("decode failed");
      break;
    }
    auto n = EncodeEnvelope(*env, out);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_EnvelopeSpanDecodeEncode);

// One round trip the QDataStream way; false when the header is not a v2 envelope.
bool QtRoundTrip(const QByteArray& in, QByteArray& out) {
  QDataStream rd(in);
  quint16 magic = 0;
  quint8 version = 0, type = 0, tunnel = 0;
  quint32 session = 0;
  rd >> magic >> version >> type >> session >> tunnel;
  // A header cut short leaves the stream status at ReadPastEnd, so it is rejected here before the
  // payload size is computed.
  if (rd.status() != QDataStream::Ok || magic != MagicBytesV2 || version != ProtocolVersionV2) {
    return false;
  }
  QByteArray payload(in.size() - static_cast<qsizetype>(HeaderSizeV2), Qt::Uninitialized);
  rd.readRawData(payload.data(), static_cast<int>(payload.size()));

  out.clear();
  QDataStream wr(&out, QIODevice::WriteOnly);
  wr << magic << version << type << session << tunnel;
  // Raw writing adds no length prefix; operator<< on a QByteArray would put four extra bytes
  // before the payload.
  wr.writeRawData(payload.constData(), static_cast<int>(payload.size()));
  return true;
}

void BM_EnvelopeQDataStreamDecodeEncode(benchmark::State& state) {
  const Bytes raw = MakeDatagram();
  const QByteArray in(reinterpret_cast<const char*>(raw.data()), static_cast<qsizetype>(raw.size()));
  QByteArray out;
  // Checked once before timing: the comparison is fair only if this path reproduces the datagram
  // byte for byte.
  if (!QtRoundTrip(in, out) || out != in) {
    state.SkipWithError("QDataStream round trip does not reproduce the datagram");
    return;
  }
  for (auto _ : state) {
    // Constructed inside the loop so that allocating the output is part of each measured round
    // trip.
    QByteArray fresh;
    const bool ok = QtRoundTrip(in, fresh);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(fresh.constData());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_EnvelopeQDataStreamDecodeEncode);

}  // namespace
