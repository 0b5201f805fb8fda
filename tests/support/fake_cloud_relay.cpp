#include "support/fake_cloud_relay.h"

#include <QByteArray>
#include <cstdio>

namespace quibo::testsupport {

FakeCloudRelay::FakeCloudRelay(FakeCloudModel& model, FakeCloudRelayOptions opts)
    : opts_(std::move(opts)) {
  const QByteArray key = QByteArray::fromHex(QByteArray::fromStdString(opts_.key_hex));
  server_.SetSessionKey(opts_.session_id,
                        ByteView(reinterpret_cast<const std::uint8_t*>(key.constData()),
                                 static_cast<std::size_t>(key.size())));
  server_.EnableBridge();
  if (!opts_.video_ports.empty()) {
    FakeVideoConfig video;
    video.client_local_ports = opts_.video_ports;
    server_.EnableVideo(video);
  }
  char sid[9];
  std::snprintf(sid, sizeof sid, "%08x", opts_.session_id);
  model.SetConnectionInfo({Address(), sid, opts_.key_hex});
}

std::string FakeCloudRelay::Address() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

}  // namespace quibo::testsupport
