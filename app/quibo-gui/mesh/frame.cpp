// The per-frame handler: node model, frame lines, and the two sensor queues.
#include <QByteArray>
#include <QtGlobal>
#include <cstdio>
#include <string>

#include "clilog/clilog.h"
#include "proxyrun/sensor_convert.h"
#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/ui.h"

namespace quibo::gui {
namespace {

constexpr std::uint8_t kTelemetryPush = 0x8B;
constexpr std::size_t kTelemetryRecords = 8;  // code, one byte, node id (3), three bytes

}  // namespace

bool meshUploading(const Ui& ui) {
  return meshForwarding(ui) || (ui.relayLiveNow.load() && ui.relayProxyNow.load());
}

void meshOnFrame(Ui& ui, const sensormesh::Frame& f) {
  MeshState& m = *ui.mesh;
  const std::int64_t now = m.clock().WallNanos();
  m.lastFrame.store(now);
  sensormesh::Model* model = m.model.load();
  if (model) model->Ingest(f);
  meshLog(ui, "debug", "frame", f.Summary);
  if (!qEnvironmentVariableIsEmpty("QUIBO_MESH_FRAMELOG")) {
    char type[8];
    std::snprintf(type, sizeof type, "0x%02x", f.Type);
    clilog::Log("[meshframe] type=" + std::string(type) + " " + f.Summary + " hex=" +
                QByteArray(reinterpret_cast<const char*>(f.Payload.data()),
                           static_cast<qsizetype>(f.Payload.size()))
                    .toHex()
                    .toStdString());
  }

  if (f.Type == kTelemetryPush && f.Payload.size() >= kTelemetryRecords && ui.meshObsCh) {
    const ByteView records = ByteView(f.Payload).subspan(kTelemetryRecords);
    if (std::optional<sensormesh::SensorTelemetry> t = sensormesh::DecodeSensorTelemetry(records)) {
      const std::string node = sensormesh::prefixHex(&f.Payload[2]);
      if (model && model->IsIgnored(node)) return;
      protocol::SensorObservation o =
          proxyrun::ObservationFromTelemetry(node, *t, Time::FromUnixNanos(now));
      logTelemetryRead(ui, node, o);
      const bool uploading = meshUploading(ui);
      const bool queued = ui.meshObsCh->TryPush(o);
      if (uploading) logCloudUpload(ui, node, queued, o);
    }
  }

  sensormesh::PositionLookup lookup;
  if (model) lookup = [model](const std::string& pub) { return model->PositionOf(pub); };
  const std::optional<sensormesh::AdvertFix> fix = sensormesh::AdvertLocation(f, lookup);
  if (!fix || !ui.meshLocCh || (model && model->IsIgnored(fix->Pub))) return;
  protocol::LocationReport r = proxyrun::LocationReportFromContact(
      fix->Pub, fix->Lat, fix->Lon, fix->AdvType, Time::FromUnixNanos(now));
  const bool uploading = meshUploading(ui);
  const bool queued = ui.meshLocCh->TryPush(std::move(r));
  if (uploading) logLocationReport(ui, fix->Pub, queued, fix->Lat, fix->Lon);
}

}  // namespace quibo::gui
