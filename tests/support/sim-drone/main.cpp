// sim-drone: the simulator as a drone of its own, for trying the program by hand (scripts/demo).
//
//   sim-drone --mavlink LISTEN --telemetry-to DEST [--rtsp LISTEN]
//
// Runs the simulated drone's MAVLink endpoint on LISTEN, sending its telemetry to DEST (where the
// drone-side relay listens), and with --rtsp the RTSP test camera, each on a thread of its own,
// until killed. What they log and print goes to standard output and error.
#include <QCoreApplication>
#include <QThread>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/scope.h"
#include "simulator/camera_sim.h"
#include "simulator/drone.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string listen, dest, rtsp;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mavlink") == 0) {
      listen = argv[i + 1];
    } else if (std::strcmp(argv[i], "--telemetry-to") == 0) {
      dest = argv[i + 1];
    } else if (std::strcmp(argv[i], "--rtsp") == 0) {
      rtsp = argv[i + 1];
    }
  }
  if (listen.empty() || dest.empty() || argc % 2 == 0) {
    std::fprintf(stderr, "usage: sim-drone --mavlink LISTEN --telemetry-to DEST [--rtsp LISTEN]\n");
    return 2;
  }
  quibo::ScopePtr scope = quibo::Scope::NewRoot();
  auto fail = [](const char* what, const quibo::Error& e) {
    std::fprintf(stderr, "sim-drone: %s: %s\n", what, e.Message().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  };
  std::unique_ptr<QThread> drone(QThread::create([&] {
    if (auto r = quibo::simulator::RunDroneMAVLink(scope, listen, dest); !r) fail("mavlink", r.error());
  }));
  drone->start();
  std::unique_ptr<QThread> camera;
  if (!rtsp.empty()) {
    camera.reset(QThread::create([&] {
      if (auto r = quibo::simulator::runCameraSim(scope, rtsp); !r) fail("camera", r.error());
    }));
    camera->start();
  }
  std::printf("sim-drone: MAVLink on %s sending to %s%s%s\n", listen.c_str(), dest.c_str(),
              rtsp.empty() ? "" : ", RTSP camera on ", rtsp.c_str());
  std::fflush(stdout);
  const int code = app.exec();
  std::_Exit(code);
}
