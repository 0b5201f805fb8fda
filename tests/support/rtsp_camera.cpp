#include "support/rtsp_camera.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#include "support/tools.h"

namespace quibo::testsupport {

QString RtspCamera::Python() {
  // A python3 from a version manager may lack the distribution's gi module, so the system one
  // comes first.
  static const QString found = [] {
    QStringList candidates = {"/usr/bin/python3", QStandardPaths::findExecutable("python3")};
    for (const QString& py : candidates) {
      if (py.isEmpty() || !QFileInfo(py).isExecutable()) continue;
      ToolResult r = RunTool(py,
                             {"-c",
                              "import gi; gi.require_version('GstRtspServer', '1.0'); "
                              "from gi.repository import GstRtspServer"},
                             {}, 20000);
      if (r.exit_code == 0) return py;
    }
    return QString();
  }();
  return found;
}

RtspCamera::~RtspCamera() { Stop(); }

bool RtspCamera::Start(std::uint16_t port, int timeout_ms) {
  RtspCameraOptions o;
  o.port = port;
  return Start(o, timeout_ms);
}

bool RtspCamera::Start(std::uint16_t port, int timeout_ms, const QString& path,
                       const QString& control) {
  RtspCameraOptions o;
  o.port = port;
  if (!path.isEmpty()) o.path = path;
  o.control = control;
  return Start(o, timeout_ms);
}

bool RtspCamera::Start(const RtspCameraOptions& opts, int timeout_ms) {
  Stop();
  const QString py = Python();
  if (py.isEmpty()) {
    error_ = "no python3 with GStreamer RTSP server bindings (python3-gi, gir1.2-gst-rtsp-server-1.0)";
    return false;
  }
  proc_ = std::make_unique<QProcess>();
  proc_->setProcessChannelMode(QProcess::SeparateChannels);
  QStringList args{QStringLiteral(QUIBO_SOURCE_DIR "/tests/support/rtsp_camera.py"), "--port",
                   QString::number(opts.port), "--path", opts.path, "--auth", opts.auth,
                   "--user", opts.user, "--pass", opts.pass, "--session-timeout",
                   QString::number(opts.session_timeout)};
  if (!opts.control.isEmpty()) args << "--control" << opts.control;
  proc_->start(py, args);
  QByteArray out;
  bool ready = WaitUntil(
      [&] {
        out += proc_->readAllStandardOutput();
        return out.contains('\n') || proc_->state() == QProcess::NotRunning;
      },
      timeout_ms);
  const QByteArray line = out.left(out.indexOf('\n')).trimmed();
  if (!ready || !line.startsWith("READY ")) {
    error_ = QString("camera did not start: %1 %2")
                 .arg(QString::fromUtf8(line), QString::fromUtf8(proc_->readAllStandardError()));
    Stop();
    return false;
  }
  url_ = QString::fromUtf8(line.mid(6));
  port_ = static_cast<std::uint16_t>(QUrl(url_).port());
  return true;
}

void RtspCamera::Stop() {
  if (!proc_) return;
  if (proc_->state() != QProcess::NotRunning) {
    proc_->kill();
    proc_->waitForFinished(5000);
  }
  proc_.reset();
}

QString RtspCamera::HostPort() const { return QString("127.0.0.1:%1").arg(port_); }

}  // namespace quibo::testsupport
