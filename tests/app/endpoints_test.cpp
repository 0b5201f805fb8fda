// The local endpoints moved by QUIBO_GUI_ENDPOINTS: what is read, what is ignored and said.
#include <gtest/gtest.h>

#include "clilog/clilog.h"
#include "quibo-gui/shell/endpoints.h"
#include "quibo-gui/shell/localproblems.h"
#include "shell_fixture.h"

namespace quibo::gui::testing {
namespace {

// The defaults are what ground-control software expects. The simulated drone listens on the
// relay's default MAVLink port, so the two cannot run side by side with their defaults (the
// SimulatorPorts scenario shows the clash on a free port).
TEST(LocalEndpoints, DefaultsAreTheGroundStationsAndTheDroneSharesTheRelaysPort) {
  // A default-constructed value carries the defaults, and the tests below rely on that for every
  // endpoint they do not set.
  const LocalEndpoints e;
  EXPECT_EQ(e.clientMavlinkListen, "127.0.0.1:14551");
  EXPECT_EQ(e.clientGCSMavlink, "127.0.0.1:14550");
  EXPECT_EQ(e.clientRTSPListen, "127.0.0.1:5554");
  EXPECT_EQ(e.simCameraListen, "127.0.0.1:6554");
  EXPECT_EQ(e.simDroneDest, "127.0.0.1:14552");
  // Cuts at the last colon, so a bracketed IPv6 host with colons of its own would work too.
  const auto port = [](const std::string& hostPort) { return hostPort.substr(hostPort.rfind(':') + 1); };
  EXPECT_EQ(port(e.simDroneListen), port(e.relayMavlinkListen));
}

// Each case gives the text, the endpoints expected and the problems in the order of their entries.
// An entry that is refused leaves its default in place and does not stop the ones after it. Ports
// run from 1 to 65535 in plain digits: 0, 65536 and "+80" are refused with the same words.
TEST(LoadLocalEndpoints, ReadsEntriesAndIgnoresBadOnesOneLineEach) {
  const struct {
    const char* entries;
    // Compared in full, so {} means that every endpoint keeps its default.
    LocalEndpoints want;
    std::vector<std::string> problems;
  } cases[] = {
      {"", {}, {}},
      {" , ,", {}, {}},
      {"clientMavlinkListen=127.0.0.1:24551",
       [] {
         // Starts from the defaults and changes one field, so the case also checks that the other
         // six stay untouched.
         LocalEndpoints e;
         e.clientMavlinkListen = "127.0.0.1:24551";
         return e;
       }(),
       {}},
      {"relayMavlinkListen=:24550, simDroneListen = 127.0.0.1:24560 ,simDroneDest=127.0.0.1:24550,"
       "simCameraListen=127.0.0.1:26554,clientGCSMavlink=[::1]:24540,clientRTSPListen=127.0.0.1:25554",
       [] {
         LocalEndpoints e;
         // An address to listen on may leave out its host, but a destination may not: the same
         // ":24550" given to simDroneDest further down is refused with "no host". This case also
         // covers blanks around names and values, and an IPv6 host in brackets.
         e.relayMavlinkListen = ":24550";
         e.simDroneListen = "127.0.0.1:24560";
         e.simDroneDest = "127.0.0.1:24550";
         e.simCameraListen = "127.0.0.1:26554";
         e.clientGCSMavlink = "[::1]:24540";
         e.clientRTSPListen = "127.0.0.1:25554";
         return e;
       }(),
       {}},
      {"clientMavlinkListen=127.0.0.1:1,clientMavlinkListen=127.0.0.1:2",
       [] {
         LocalEndpoints e;
         // A name given twice is no problem: the later entry wins, here port 2 over port 1.
         e.clientMavlinkListen = "127.0.0.1:2";
         return e;
       }(),
       {}},
      {"clientMavlinkListen", {},
       {"[endpoints] QUIBO_GUI_ENDPOINTS entry \"clientMavlinkListen\" ignored: not name=host:port"}},
      {"clientMavlink=127.0.0.1:24551", {},
       {"[endpoints] QUIBO_GUI_ENDPOINTS entry \"clientMavlink=127.0.0.1:24551\" ignored: unknown "
        "endpoint name"}},
      {"simDroneListen=127.0.0.1", {},
       {"[endpoints] QUIBO_GUI_ENDPOINTS entry \"simDroneListen=127.0.0.1\" ignored: not host:port"}},
      {"simDroneListen=127.0.0.1:0,simCameraListen=127.0.0.1:65536,clientRTSPListen=127.0.0.1:+80",
       {},
       {"[endpoints] QUIBO_GUI_ENDPOINTS entry \"simDroneListen=127.0.0.1:0\" ignored: port not 1-65535",
        "[endpoints] QUIBO_GUI_ENDPOINTS entry \"simCameraListen=127.0.0.1:65536\" ignored: port not "
        "1-65535",
        "[endpoints] QUIBO_GUI_ENDPOINTS entry \"clientRTSPListen=127.0.0.1:+80\" ignored: port not "
        "1-65535"}},
      {"simDroneDest=:24550", {},
       {"[endpoints] QUIBO_GUI_ENDPOINTS entry \"simDroneDest=:24550\" ignored: no host"}},
      {"clientGCSMavlink=ground.example:14550,simCameraListen=127.0.0.1:26554", [] {
         LocalEndpoints e;
         // The refused entry comes first, yet the camera entry behind it still takes effect.
         e.simCameraListen = "127.0.0.1:26554";
         return e;
       }(),
       {"[endpoints] QUIBO_GUI_ENDPOINTS entry \"clientGCSMavlink=ground.example:14550\" ignored: "
        "host not an IP address"}},
  };
  for (const auto& c : cases) {
    // Adds the entry text to each failure, since the cases share the same checks.
    SCOPED_TRACE(c.entries);
    const EndpointsLoad got = LoadLocalEndpoints(c.entries);
    EXPECT_EQ(got.problems, c.problems);
    // The fields are compared one by one, so an endpoint added to LocalEndpoints needs a line here
    // as well.
    EXPECT_EQ(got.endpoints.relayMavlinkListen, c.want.relayMavlinkListen);
    EXPECT_EQ(got.endpoints.clientMavlinkListen, c.want.clientMavlinkListen);
    EXPECT_EQ(got.endpoints.clientGCSMavlink, c.want.clientGCSMavlink);
    EXPECT_EQ(got.endpoints.clientRTSPListen, c.want.clientRTSPListen);
    EXPECT_EQ(got.endpoints.simCameraListen, c.want.simCameraListen);
    EXPECT_EQ(got.endpoints.simDroneListen, c.want.simDroneListen);
    EXPECT_EQ(got.endpoints.simDroneDest, c.want.simDroneDest);
  }
}

using EndpointsAtStart = ShellFixture;

TEST_F(EndpointsAtStart, TheEnvironmentMovesTheEndpointsAndBadEntriesAreSaid) {
  clilog::CaptureSink logs;
  // Must be set before loadInitialState(), which reads the variable. One good and one bad entry
  // show that they are judged separately.
  ScopedEnv moved(kEndpointsEnv, "clientMavlinkListen=127.0.0.1:24551,simDroneListen=nowhere");
  ui->loadInitialState();
  EXPECT_EQ(ui->endpoints.clientMavlinkListen, "127.0.0.1:24551");
  EXPECT_EQ(ui->endpoints.simDroneListen, LocalEndpoints{}.simDroneListen);
  // The ignored entry is reported through this call, so it has to come before the messages are
  // searched.
  logStartupProblems();
  bool said = false;
  // Looks for the one line among whatever else was logged, so other startup messages do not
  // disturb the test.
  for (const std::string& m : logs.Messages()) {
    said = said || m == "[endpoints] QUIBO_GUI_ENDPOINTS entry \"simDroneListen=nowhere\" "
                        "ignored: not host:port";
  }
  EXPECT_TRUE(said);
}

}  // namespace
}  // namespace quibo::gui::testing
