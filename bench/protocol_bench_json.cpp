// Our ordered JSON writer against Qt's compact writer for one sensor observation.
//
// Both sides start from the same record each iteration; the Qt side builds its QJsonObject in the
// loop, as a caller without the ordered writer would. Items are observations.

#include <benchmark/benchmark.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "base/time.h"
#include "protocol/sensor.h"

namespace {

using quibo::protocol::SensorChannel;
using quibo::protocol::SensorObservation;

// Builds the one record that both benchmarks serialize, created once before each timed loop. One
// side hands it to SerializeSensorObservation; the other formats the time, converts each string,
// fills a QJsonObject and writes it compactly. Each adds up the size of its own output, so items
// per second is the figure to compare, as the byte rates rest on separately produced texts.
SensorObservation Observation() {
  SensorObservation o;
  o.ObservationID = "01HZX3K7Q8M4V6T2B9N0C5D1EF";
  o.NodeID = "a1b2c3";
  o.CapturedAt = quibo::Time{1'700'000'000, 123'456'789, 0};
  // Values cover whole, fractional and negative numbers. Positions are scaled integers, as their
  // type says: 525,000,000 x 1e-7 is 52.5 degrees and -12,500,000 x 1e-7 is -1.25.
  o.Channels = {
      {"latitude", "int32x1e-7", 525'000'000},  {"longitude", "int32x1e-7", -12'500'000},
      {"altitude", "m", 112.4},                 {"battery", "percent", 82},
      {"battery_volts", "volts", 4.012},        {"air_temp", "celsius", -3.25},
      {"humidity", "percent", 67.5},            {"pressure", "hpa", 1013.2},
  };
  o.OrgID = "org-7f3a";
  o.TenantID = "tenant-12";
  o.DeploymentID = "deployment-north-field";
  o.Kind = "repeater";
  return o;
}

void BM_SerializeSensorObservation(benchmark::State& state) {
  const SensorObservation o = Observation();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    quibo::Result<quibo::Bytes> out = quibo::protocol::SerializeSensorObservation(o);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
    bytes += static_cast<std::int64_t>(out->size());
    benchmark::DoNotOptimize(out->data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SerializeSensorObservation);

// Converts UTF-8 to Qt's UTF-16, a cost the Qt side pays for each string in the record on each
// iteration.
QString Q(const std::string& s) { return QString::fromStdString(s); }

void BM_QJsonDocumentSensorObservation(benchmark::State& state) {
  const SensorObservation o = Observation();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    // Formatted inside the loop because QJsonObject has no time type; the caller has to supply the
    // text, so its cost belongs to this side.
    quibo::Result<std::string> captured = quibo::FormatRFC3339Nano(o.CapturedAt);
    if (!captured) {
      state.SkipWithError(captured.error().Message().c_str());
      break;
    }
    QJsonArray channels;
    for (const SensorChannel& c : o.Channels) {
      channels.append(QJsonObject{{"id", Q(c.ID)}, {"type", Q(c.Type)}, {"value", c.Value}});
    }
    // QJsonObject keeps its keys sorted, so the output starts with captured_at and channels, not
    // in the order listed here.
    QJsonObject obj{{"observation_id", Q(o.ObservationID)},
                    {"node_id", Q(o.NodeID)},
                    {"captured_at", Q(*captured)},
                    {"channels", channels},
                    {"org_id", Q(o.OrgID)},
                    {"tenant_id", Q(o.TenantID)},
                    {"deployment_id", Q(o.DeploymentID)},
                    {"kind", Q(o.Kind)}};
    QByteArray out = QJsonDocument(obj).toJson(QJsonDocument::Compact);
    // Adds the length actually written, so the byte rate follows the real output and not an
    // assumed size.
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_QJsonDocumentSensorObservation);

}  // namespace
