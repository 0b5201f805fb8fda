#include "support/fake_cloud_relay.h"

#include <QByteArray>
#include <cstdio>

namespace quibo::testsupport {

FakeCloudRelay::FakeCloudRelay(FakeCloudModel& model, FakeCloudRelayOptions opts)
    : opts_(std::move(opts)), server_(QHostAddress(QString::fromStdString(opts_.host)), opts_.on_thread) {
  const QByteArray key = QByteArray::fromHex(QByteArray::fromStdString(opts_.key_hex));
  server_.SetSessionKey(opts_.session_id,
                        ByteView(reinterpret_cast<const std::uint8_t*>(key.constData()),
                                 static_cast<std::size_t>(key.size())));
  server_.KeepDatagrams(opts_.keep_datagrams);
  server_.LimitRecords(opts_.record_limit);
  server_.EnableBridge();
  // The drone's camera pull or sink goes to the listed ports; a ground station's RTSP session
  // through the operator's listener gets its own SETUP ports.
  FakeVideoConfig video;
  video.client_local_ports = opts_.video_ports;
  video.client_port_from_request = opts_.video_ports.empty();
  video.rtsp_ports_from_request = true;
  server_.EnableVideo(video);
  server_.EnableRTSP();
  char sid[9];
  std::snprintf(sid, sizeof sid, "%08x", opts_.session_id);
  model.SetConnectionInfo({Address(), sid, opts_.key_hex});
}

std::string FakeCloudRelay::Address() const { return opts_.host + ":" + std::to_string(server_.Port()); }

}  // namespace quibo::testsupport
