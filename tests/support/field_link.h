#pragma once

// An emulated cellular link (scripts/fieldlink) between the test process, on this machine's own
// network namespace, and a namespace of the rig's own where the far end runs: usually fake-cloud
// --relay, whose relay the engines reach at RelayHost(). Rate, delay and jitter are fixed when
// the rig is made; drop-outs and random loss are switched while it runs. The rig is removed,
// with everything running in it, when the object goes. Linux only, as root
// (field_link_linux.cpp); elsewhere Available() says why not (field_link_other.cpp).

#include <QByteArray>
#include <QHostAddress>
#include <QProcess>
#include <QStringList>
#include <memory>
#include <string>

#include "support/tools.h"

namespace quibo::testsupport {

struct FieldLinkOptions {
  // tc rates ("2mbit", "500kbit"); empty: no limit that way. Uplink runs from the engines to
  // the relay.
  std::string up_rate;
  std::string down_rate;
  int burst_bytes = 0;  // what the rate limit lets through at once; 0: the script's 15000
  int queue_ms = 0;     // the longest wait in its queue; 0: the script's 200 ms
  int queue_bytes = 0;  // instead of queue_ms: the queue's size in bytes
  int delay_ms = 0;     // each way, so a round trip takes at least twice this
  int jitter_ms = 0;    // +- on the delay, at most the delay
  int loss_pct = 0;     // random loss each way, from the start
};

class FieldLink {
 public:
  // Whether rigs can be made here (Linux, root, the rig's tools); *why says what is missing.
  static bool Available(std::string* why);

  // Makes the rig "t<pid>" (or name) after removing the rigs of test processes that are gone;
  // check Ok().
  explicit FieldLink(const FieldLinkOptions& opts = {}, std::string name = {});
  ~FieldLink();
  FieldLink(const FieldLink&) = delete;
  FieldLink& operator=(const FieldLink&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  const std::string& Name() const { return name_; }
  // The far end's address, and the test side's on the link.
  QHostAddress RelayHost() const { return relay_host_; }
  QHostAddress EngineHost() const { return engine_host_; }

  // A command run to its end on the far end.
  ToolResult Run(const QStringList& cmd, int timeout_ms = 60000);
  // A UDP or TCP socket (type SOCK_DGRAM, SOCK_STREAM) of the far end's namespace, not yet
  // bound, for a peer that runs in the test process; -1 with Error() set when it cannot be had.
  int SocketOnFarEnd(int type);
  // Moves the calling thread into the far end's namespace for good (a server thread of the test
  // whose sockets must live there); false with Error() set when it cannot.
  bool EnterFarEnd();

  // Everything dropped both ways, silently, until switched off.
  bool Dropout(bool on);
  // Random loss, pct % each way (0: none).
  bool SetLoss(int pct);
  // Datagrams the rate limit of one direction dropped so far (its queue was full); -1 when it
  // cannot be read.
  long RateDrops(bool uplink);

  // fake-cloud --relay --relay-host RelayHost() on the far end, with these arguments added;
  // true once it is ready and its ports are known.
  bool StartRelay(const QStringList& extra = {});
  quint16 RelayPort() const { return relay_port_; }
  quint16 RelayTcpPort() const { return relay_tcp_port_; }
  // The relay down (its ports closed, every registration forgotten) and up on the same ports;
  // each waits for fake-cloud to say so.
  bool RelayDown();
  bool RelayUp();
  // What fake-cloud printed so far, and its last n lines, for failure messages.
  QByteArray RelayOutput();
  std::string RelayTail(int n = 20);

 private:
  bool script(const QStringList& args, QByteArray* out = nullptr);
  bool waitForRelay(const char* line, int n);

  std::string name_;
  bool ok_ = false;
  std::string error_;
  QHostAddress relay_host_;
  QHostAddress engine_host_;
  std::unique_ptr<QProcess> relay_;
  QByteArray relay_out_;
  quint16 relay_port_ = 0;
  quint16 relay_tcp_port_ = 0;
  int downs_ = 0;
  int ups_ = 0;
};

}  // namespace quibo::testsupport

// Skips a test that needs a rig on a developer's machine that cannot make one; fails in CI.
#define QUIBO_REQUIRE_FIELD_LINK()                                                              \
  do {                                                                                          \
    std::string why_no_rig;                                                                     \
    if (!::quibo::testsupport::FieldLink::Available(&why_no_rig)) {                             \
      if (::quibo::testsupport::InCI()) FAIL() << "no field-link rig in CI: " << why_no_rig;    \
      GTEST_SKIP() << "no field-link rig here (needs Linux, root and scripts/deps): " << why_no_rig; \
    }                                                                                           \
  } while (0)
