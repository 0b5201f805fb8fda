// The relay's own sensor gateway over arbitrary radio bytes: cut into frames as the serial link
// does, each through the gateway's frame callback, the serialisers and the forwarder into an
// in-memory outbox. Aborts when a record that was kept is not offered by the replay, or when a
// sent payload is not the JSON of its record.

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "base/clock.h"
#include "clilog/clilog.h"
#include "proxyrun/sensor_forward.h"
#include "sensormesh/codec.h"

using namespace quibo;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication app(*argc, *argv);
  clilog::SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FakeClock clock;
  auto box = proxyrun::openSensorOutbox(":memory:", clock);
  check(box.has_value(), "open in-memory outbox");
  std::size_t sent = 0;
  proxyrun::sensorForwarderEnv env;
  env.send = [&](const std::string& kind, ByteView p) -> Result<void> {
    check(kind == "observation", "kind");
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray(reinterpret_cast<const char*>(p.data()), static_cast<qsizetype>(p.size())));
    check(doc.isObject() && doc.object().value("observation_id").toString().size() == 26,
          "payload is an observation with a ULID");
    ++sent;
    return {};
  };
  bool up = (size % 2) == 0;
  env.linkUp = [&] { return up; };
  env.clock = &clock;
  env.sendPerSecond = 0;
  proxyrun::sensorForwarder fwd(std::move(*box), std::move(env));

  // Both the whole input as one frame payload and the input as a serial stream.
  std::vector<sensormesh::Frame> frames;
  sensormesh::Frame whole;
  whole.Type = size > 0 ? data[0] : 0;
  whole.Payload.assign(data, data + size);
  frames.push_back(whole);
  sensormesh::Deframer d(clock);
  d.SetSummaries(false);
  for (auto& f : d.Push(ByteView(data, size))) frames.push_back(std::move(f));

  std::size_t kept = 0;
  for (const auto& f : frames) {
    auto o = proxyrun::observationFromFrame(f, Time::FromUnix(1700000000));
    if (!o) continue;
    check(o->NodeID.size() == 6, "node id");
    if (!protocol::SerializeSensorObservation(*o)) continue;  // not JSON-able: never kept
    fwd.Record(*o);
    ++kept;
  }
  check(sent == (up ? kept : 0), "first sends");
  sent = 0;
  up = true;
  fwd.Replay();
  while (fwd.replayStep(64)) {
  }
  check(sent == kept, "replay offers every kept record");
  clock.Advance(std::chrono::seconds(1));
  return 0;
}
