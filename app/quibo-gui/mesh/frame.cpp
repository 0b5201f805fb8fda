// The per-frame handler: node model, frame lines, and the two sensor queues.
#include "quibo-gui/mesh/frame.h"

#include <QByteArray>
#include <QDateTime>
#include <QtGlobal>
#include <cstdio>
#include <optional>
#include <string>

#include "base/utf8.h"
#include "clilog/clilog.h"
#include "proxyrun/sensor_convert.h"
#include "sensormesh/telemetry.h"

namespace quibo::gui {
namespace {

constexpr std::uint8_t kTelemetryPush = 0x8B;
constexpr std::size_t kTelemetryRecords = 8;  // code, one byte, node id (3), three bytes

bool flag(const std::atomic<bool>* f) { return f && f->load(); }

const Clock& clockOf(const MeshFrameContext& c) { return c.clock ? *c.clock : SystemClock(); }

}  // namespace

// The division drops the part below a millisecond: 1,999,999 ns counts as 1 ms.
std::string meshClockText(std::int64_t wallNanos) {
  return QDateTime::fromMSecsSinceEpoch(wallNanos / 1'000'000)
      .toString(QStringLiteral("HH:mm:ss.zzz"))
      .toStdString();
}

std::string meshRunLogText(const MeshLine& l) {
  std::string line(l.time.size() + l.level.size() + l.source.size() + 16, '\0');
  // Short levels and sources are padded so that the texts line up: "info" gets one extra space,
  // "read" four. Longer ones are not cut.
  const int n = std::snprintf(line.data(), line.size(), "%s %-5s %-8s ", l.time.c_str(),
                              l.level.c_str(), l.source.c_str());
  line.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  // The text is appended outside the format, so its length doesn't depend on the buffer.
  return line + l.text;
}

bool meshViaDroneRelay(const MeshFrameContext& c) {
  return flag(c.relayLive) && flag(c.relayProxy);
}

bool meshUploading(const MeshFrameContext& c) {
  return flag(c.forwarding) || meshViaDroneRelay(c);
}

// The clock is read once, so the frame's stamp, its console line and whatever it queues agree on
// the time. Both queue steps run for each frame, unless the telemetry comes from an ignored node,
// which ends the handling there.
void meshHandleFrame(MeshFrameContext& c, const sensormesh::Frame& f) {
  const std::int64_t now = clockOf(c).WallNanos();
  // This is the time meshConnState measures Bluetooth silence against.
  if (c.lastFrame) c.lastFrame->store(now);
  sensormesh::Model* model = c.model;
  // Comes before the rest so that the name, position and ignore lookups below already reflect this
  // frame.
  if (model) model->Ingest(f);
  // Summaries carry names and texts from the radio, which may hold any bytes.
  const std::string summary = utf8::Scrub(f.Summary);
  // The contact list comes again at every refresh, one frame per contact: the console shows each
  // one, the run log one line per list (hundreds of contacts would grow it by megabytes an hour).
  const bool contact = f.Type == sensormesh::pktContactStart || f.Type == sensormesh::pktContact ||
                       f.Type == sensormesh::pktContactEnd;
  if (c.line) c.line(MeshLine{meshClockText(now), "debug", "frame", summary, !contact});
  // The start frame zeroes the count, each contact adds one, and the end frame reads and clears it
  // in one step. A start, three contacts and an end give one run-log line with "3 contact(s)",
  // which the console doesn't show.
  if (contact && c.contacts) {
    if (f.Type == sensormesh::pktContactStart) c.contacts->store(0);
    if (f.Type == sensormesh::pktContact) c.contacts->fetch_add(1);
    if (f.Type == sensormesh::pktContactEnd && c.line) {
      c.line(MeshLine{meshClockText(now), "debug", "frame",
                      "contacts refreshed: " + std::to_string(c.contacts->exchange(0)) + " contact(s)",
                      true, false});
    }
  }
  // A variable that is set but empty counts as off.
  if (!qEnvironmentVariableIsEmpty("QUIBO_MESH_FRAMELOG")) {
    char type[8];
    std::snprintf(type, sizeof type, "0x%02x", f.Type);
    clilog::Log("[meshframe] type=" + std::string(type) + " " + summary + " hex=" +
                QByteArray(reinterpret_cast<const char*>(f.Payload.data()),
                           static_cast<qsizetype>(f.Payload.size()))
                    .toHex()
                    .toStdString());
  }

  // The length test also covers the node ID read from offset 2 below. A payload of exactly 8 bytes
  // passes and hands the decoder an empty view.
  if (f.Type == kTelemetryPush && f.Payload.size() >= kTelemetryRecords && c.obs) {
    const ByteView records = ByteView(f.Payload).subspan(kTelemetryRecords);
    if (std::optional<sensormesh::SensorTelemetry> t = sensormesh::DecodeSensorTelemetry(records)) {
      const std::string node = sensormesh::prefixHex(&f.Payload[2]);
      if (model && model->IsIgnored(node)) return;
      protocol::SensorObservation o =
          proxyrun::ObservationFromTelemetry(node, *t, Time::FromUnixNanos(now));
      logTelemetryRead(c, node, o);
      // Sampled before the push, so the upload line speaks of the moment the reading was queued.
      // The push happens either way: without a session the reading waits in the queue, and only
      // the upload line is left out.
      const bool uploading = meshUploading(c);
      const bool queued = c.obs->TryPush(o);
      if (uploading) logCloudUpload(c, node, queued, o);
    }
  }

  // Stays empty without a model, so AdvertLocation has no known positions to consult.
  sensormesh::PositionLookup lookup;
  if (model) lookup = [model](const std::string& pub) { return model->PositionOf(pub); };
  const std::optional<sensormesh::AdvertFix> fix = sensormesh::AdvertLocation(f, lookup);
  // Nothing is queued for a frame without a position, without a queue or from an ignored node.
  if (!fix || !c.loc || (model && model->IsIgnored(fix->Pub))) return;
  protocol::LocationReport r = proxyrun::LocationReportFromContact(
      fix->Pub, fix->Lat, fix->Lon, fix->AdvType, Time::FromUnixNanos(now));
  const bool uploading = meshUploading(c);
  // The report is moved away here, so the line below takes its values from fix.
  const bool queued = c.loc->TryPush(std::move(r));
  if (uploading) logLocationReport(c, fix->Pub, queued, fix->Lat, fix->Lon);
}

}  // namespace quibo::gui
