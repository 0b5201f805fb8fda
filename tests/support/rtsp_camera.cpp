/*
 * Runs the camera script as a child process and learns its address from the first line it prints.
 * The shorter Start overloads fill an options struct and hand over to the last one, which finds an
 * interpreter, launches the script and waits for that line. Failures after launch stop the child
 * again before returning false.
 */
#include "support/rtsp_camera.h"

#include <QStringList>
#include <QUrl>

#include "support/linux_peer.h"
#include "support/tools.h"

namespace quibo::testsupport {

QString RtspCamera::Python() {
  // A python3 from a version manager may lack the distribution's gi module, so the system one
  // comes first.
  static const QString found = [] {
    const QStringList candidates = {LinuxProgram("/usr/bin/python3"), LinuxProgram("python3")};
    for (const QString& py : candidates) {
      if (py.isEmpty()) continue;
      // Importing the bindings is the real test; an interpreter that merely exists is not enough.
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
  // Ends a camera left from an earlier Start, so one object can be restarted.
  Stop();
  const QString py = Python();
  if (py.isEmpty()) {
    error_ = "no python3 with GStreamer RTSP server bindings (python3-gi, gir1.2-gst-rtsp-server-1.0)";
    return false;
  }
  QStringList args{QStringLiteral(QUIBO_SOURCE_DIR "/tests/support/rtsp_camera.py"), "--port",
                   QString::number(opts.port), "--path", opts.path, "--auth", opts.auth,
                   "--user", opts.user, "--pass", opts.pass, "--session-timeout",
                   QString::number(opts.session_timeout)};
  if (!opts.control.isEmpty()) args << "--control" << opts.control;
  proc_ = std::make_unique<LinuxPeer>();
  if (!proc_->Start(py, args)) {
    // The error is read before Stop, which destroys the process object.
    error_ = "camera did not start: " + proc_->Error();
    Stop();
    return false;
  }
  QByteArray out;
  bool ready = WaitUntil(
      [&] {
        out = proc_->Stdout();
        // Also ends the wait when the child exits, so an early crash does not use up the whole
        // timeout.
        return out.contains('\n') || !proc_->Running();
      },
      timeout_ms);
  // Read again because output may have arrived after the last poll. A true ready may just mean the
  // child died, so the line itself is checked as well.
  out = proc_->Stdout();
  const QByteArray line = out.left(out.indexOf('\n')).trimmed();
  if (!ready || !line.startsWith("READY ")) {
    error_ = QString("camera did not start: %1 %2")
                 .arg(QString::fromUtf8(line), QString::fromUtf8(proc_->Stderr()));
    Stop();
    return false;
  }
  url_ = QString::fromUtf8(line.mid(6));
  port_ = static_cast<std::uint16_t>(QUrl(url_).port());
  return true;
}

void RtspCamera::Stop() {
  // Makes repeated calls harmless, including the one from the destructor.
  if (!proc_) return;
  proc_->Kill();
  proc_.reset();
}

QString RtspCamera::HostPort() const { return QString("127.0.0.1:%1").arg(port_); }

}  // namespace quibo::testsupport
