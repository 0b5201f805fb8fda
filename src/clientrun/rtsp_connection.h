#pragma once

// One ground-station connection of the local RTSP listener and the server connection it is
// relayed over. Private to the client engine.

#include <QTcpSocket>
#include <QTimer>
#include <memory>
#include <string>

#include "base/tcp_copy.h"
#include "clientrun/clientrun.h"

namespace quibo::clientrun {

struct Client::RTSPConnection {
  std::unique_ptr<QTcpSocket> gcs;
  std::unique_ptr<QTcpSocket> server;
  std::unique_ptr<TCPCopy> up;    // ground station -> server
  std::unique_ptr<TCPCopy> down;  // server -> ground station
  QTimer timer;                   // the wait for a tunnel, then the server dial limit
  std::string gcsText;
  std::string serverText;
  bool waiting = false;  // for the server to open an RTSP tunnel
  bool relaying = false;
};

}  // namespace quibo::clientrun
