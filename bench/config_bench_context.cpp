// LoadContext + SaveContext of a 20-server context, against the same steps (read, decode,
// encode, temporary file, chmod, rename) done with QJsonDocument.
#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>

#include "cliconfig/context.h"

namespace {

using quibo::cliconfig::Context;

// Both benchmarks start from this context. The baseline checks for exactly 20 decoded servers, so
// the loop count here and that check must change together.
Context TwentyServers() {
  Context c;
  for (int i = 0; i < 20; ++i) {
    c.Servers.push_back({"server-" + std::to_string(i), "https://relay" + std::to_string(i) +
                                                            ".example.com:8443/api"});
  }
  // Matches the entry the loop makes at i = 7.
  c.ActiveServer = "server-7";
  c.OrgID = "org-1234";
  c.TenantID = "tenant-5678";
  c.TeamID = "team-9";
  c.Deployment = "dep-42";
  c.DroneMavlink = "192.168.1.10:14550";
  c.DroneRTSP = "rtsp://192.168.1.10:8554/main";
  c.VideoMode = "rtsp";
  c.RTPSinkPort = 5600;
  c.RTPCodec = "h264";
  return c;
}

// Points QUIBO_CONFIG_DIR at a fresh temporary directory, which is deleted with this object. The
// variable is process-wide and is not restored, so each benchmark makes its own ConfigDir before
// its first save.
struct ConfigDir {
  ConfigDir() { qputenv("QUIBO_CONFIG_DIR", dir.path().toUtf8()); }
  QTemporaryDir dir;
};

void BM_ContextRoundTrip(benchmark::State& state) {
  ConfigDir d;
  // Saved ahead of the timed loop, so the first LoadContext has a file to read.
  if (!quibo::cliconfig::SaveContext(TwentyServers())) state.SkipWithError("save failed");
  for (auto _ : state) {
    quibo::Result<Context> c = quibo::cliconfig::LoadContext();
    if (!c || !quibo::cliconfig::SaveContext(*c)) state.SkipWithError("round trip failed");
  }
}
BENCHMARK(BM_ContextRoundTrip);

// The baseline: the same file steps, with Qt's JSON reader and writer.
void BM_QJsonDocumentRoundTrip(benchmark::State& state) {
  ConfigDir d;
  if (!quibo::cliconfig::SaveContext(TwentyServers())) state.SkipWithError("save failed");
  const QString path = d.dir.path() + "/config.json";
  for (auto _ : state) {
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) state.SkipWithError("open failed");
    QJsonObject obj = QJsonDocument::fromJson(in.readAll()).object();
    in.close();
    // Taking the array out and inserting it again under the same key makes the baseline visit the
    // servers, and the size check shows that the decode worked.
    QJsonArray servers = obj.value("servers").toArray();
    if (servers.size() != 20) state.SkipWithError("decode failed");
    obj.insert("servers", servers);
    const QByteArray out = QJsonDocument(obj).toJson(QJsonDocument::Indented);
    // The temporary file sits beside the target, so the rename stays within one file system.
    const QString tmp_path =
        path + "." + QString::number(QRandomGenerator::global()->generate()) + ".tmp";
    QFile tmp(tmp_path);
    // NewOnly makes the open fail if the random name is already taken.
    if (!tmp.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
      state.SkipWithError("create failed");
    }
    tmp.write(out);
    // Closing flushes QFile's buffer; the rename must come after it, since the next iteration
    // reads this file back.
    tmp.close();
    std::filesystem::permissions(tmp_path.toStdString(), std::filesystem::perms(0600));
    std::filesystem::rename(tmp_path.toStdString(), path.toStdString());
  }
}
BENCHMARK(BM_QJsonDocumentRoundTrip);

}  // namespace
