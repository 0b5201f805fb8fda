// fake-cloud: the tests' cloud model as a program, for trying the desktop program by hand.
//
//   fake-cloud [--port N] [--relay] [--relay-host ADDR] [--relay-netns NAME] [--video-port P]...
//              [--seed DIR]...
//              [--access-lifetime S]
//              [--deployments N] [--long-names] [--outage AFTER:FOR] [--drop-refresh N]
//              [--lose-refresh N] [--remove-deployment ID]... [--drop-after-switch N]
//              [--slow MS]
//
// Serves the demo account on http://127.0.0.1:N (a free port when N is 0 or absent), prints
// the address, a config.json that names it, and a code for the pasted-code sign-in, then runs
// until interrupted. Every request is printed as it arrives.
//
// --relay runs a fake relay server as well (bridging, so a drone-side and an operator-side
// program of the session are paired and relayed), answers every deployment's connection info
// with it and prints its addresses ("relay on ADDR:PORT, ..." for UDP, "relay tcp on ADDR:PORT"
// for the TCP tunnels); --relay-host ADDR (implies --relay) has it listen on that local address
// instead of 127.0.0.1 (the far end of scripts/fieldlink's emulated link); --relay-netns NAME
// (implies --relay; Linux, as root) has the relay's thread enter the network namespace
// /run/netns/NAME before it binds, while the cloud API stays on this namespace's 127.0.0.1: with
// --relay-host on the rig's far address (namespace qfl-<rig>), programs on this machine reach
// the cloud directly and the relay through the rig; --video-port
// (implies --relay, repeatable) is where the operator side writes the drone's video tunnels, in
// order. --seed DIR (repeatable) writes DIR/config.json naming this
// server and DIR/credentials.json with a signed-in session, so a program started with
// QUIBO_CONFIG_DIR=DIR and QUIBO_NO_KEYRING=1 starts signed in. The last line before the request
// log is "fake-cloud ready". --access-lifetime S mints access tokens that expire S seconds after
// they are made (refresh tokens keep their 30 days), so a restart after S seconds needs a
// refresh (the seeded session's too); --deployments N gives the first tenant N deployments with
// long labels, one with a line feed. --long-names gives the user, both organisations, the
// deployments and the seeded server 200-character names (deployment labels that differ only at
// their end).
//
// For trying how the program rides out a bad network: --outage AFTER:FOR (seconds) refuses
// connections FOR seconds long, AFTER seconds after "fake-cloud ready" (the relay keeps
// running); --drop-refresh N closes the connection of the first N token renewals before the
// model sees them (the token is not spent); --lose-refresh N lets the model answer the first N
// renewals (the old pair is spent) and closes the connection instead of sending that answer.
// --remove-deployment ID (repeatable) leaves that deployment out of the lists (started again with
// it, a deployment removed between two runs of the program); --drop-after-switch N closes the
// connection of the N requests that follow the first organisation switch, unanswered (the
// re-mint after it, a switch back).
// --slow MS answers every request MS milliseconds after it arrived (a slow cloud: the answer is
// made at once, so a renewal spends its token even when the program stops waiting).
//
// And a relay server that restarts (POSIX): SIGUSR1 takes the relay down (its UDP and TCP ports
// are closed and every registration, pairing and tunnel is forgotten), SIGUSR2 brings it up again
// on the same ports; each prints "relay down" or "relay up". When a port was given to another
// program meanwhile, it prints "relay could not listen again; trying every 250 ms" and "relay up"
// once it could.
// A relay restarted at once: SIGUSR2 as soon as "relay down" is printed (two signals sent back to
// back may be handled in either order).
#include <QCoreApplication>
#include <QHostAddress>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cliconfig/context.h"
#include "cliconfig/tokens.h"
#include "support/fake_cloud_api.h"
#include "support/fake_cloud_model.h"
#include "support/fake-cloud/relay_netns.h"
#include "support/fake-cloud/relay_signals.h"
#include "support/fake_cloud_relay.h"

namespace {

constexpr long long kDemoTokenLifetime = 24 * 3600;

quibo::Time unixTime(long long seconds) { return quibo::Time::FromUnixNanos(seconds * 1'000'000'000); }

// config.json and credentials.json in dir, through the program's own writers.
bool seed(const std::string& dir, const std::string& server, const std::string& url,
          const quibo::testsupport::FakeCloudModel::Pair& pair) {
  qputenv("QUIBO_CONFIG_DIR", QByteArray::fromStdString(dir));
  qputenv("QUIBO_NO_KEYRING", "1");
  quibo::cliconfig::Context ctx;
  ctx.Servers = {{server, url}};
  ctx.ActiveServer = server;
  if (auto r = quibo::cliconfig::SaveContext(ctx); !r) {
    std::fprintf(stderr, "fake-cloud: %s: %s\n", dir.c_str(), r.error().Message().c_str());
    return false;
  }
  quibo::cliconfig::Tokens t;
  t.AccessToken = pair.access;
  t.RefreshToken = pair.refresh;
  t.AccessExpiresAt = unixTime(pair.access_expires);
  t.RefreshExpiresAt = unixTime(pair.refresh_expires);
  t.UserID = "u-1";
  t.UserEmail = "dana@example.com";
  if (auto r = quibo::cliconfig::SaveTokensFor(server, t); !r) {
    std::fprintf(stderr, "fake-cloud: %s: %s\n", dir.c_str(), r.error().Message().c_str());
    return false;
  }
  return true;
}

// word repeated to exactly n characters.
std::string longText(const std::string& word, std::size_t n) {
  std::string s;
  while (s.size() < n) s += word + " ";
  return s.substr(0, n);
}

// The demo account with 200-character names, under the demo's ids.
void seedLongNames(quibo::testsupport::FakeCloudModel& model) {
  model.AddOrg({"org-a", longText("Analytical Engine Society", 200), "pro"});
  model.AddOrg({"org-b", longText("Difference Engine Guild", 200), "free trial"});
  model.AddUser({"u-1", "dana@example.com", longText("Augusta Ada King Lovelace", 200),
                 {{"org-a", "ten-a", "team-a", "owner"}, {"org-b", "ten-b", "team-b", "member"}}});
  const std::string stem = longText("Perimeter watchtower over the northern loading docks", 190);
  model.SetTenant({"ten-a", 200,
                   {{"dep_north_tower_01", stem + " Alpha 0001", "active"},
                    {"dep_5512", stem + " Alpha 0002", "provisioned"}}});
  model.SetTenant({"ten-b", 200, {{"dep_bravo_ridge_77", stem + " Bravo 0003", "paired"}}});
  model.SetSensorAssets({{"ast-north", "Beacon North"}, {"ast-south", "Beacon South"}});
}

bool parseOutage(const char* text, int& after, int& length) {
  return std::sscanf(text, "%d:%d", &after, &length) == 2 && after >= 0 && length > 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  quint16 port = 0;
  bool relayOn = false;
  std::string relayHost = "127.0.0.1";
  std::string relayNetns;
  std::vector<std::uint16_t> videoPorts;
  std::vector<std::string> seeds;
  long long accessLifetime = 0;
  int manyDeployments = 0;
  bool longNames = false;
  int outageAfter = -1, outageFor = 0;
  int dropRefresh = 0, loseRefresh = 0;
  std::vector<std::string> removed;
  int dropAfterSwitch = 0;
  int slowMs = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = static_cast<quint16>(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--relay") == 0) {
      relayOn = true;
    } else if (std::strcmp(argv[i], "--relay-host") == 0 && i + 1 < argc &&
               !QHostAddress(QString::fromLatin1(argv[i + 1])).isNull()) {
      relayOn = true;
      relayHost = argv[++i];
    } else if (std::strcmp(argv[i], "--relay-netns") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
      relayOn = true;
      relayNetns = argv[++i];
    } else if (std::strcmp(argv[i], "--video-port") == 0 && i + 1 < argc) {
      relayOn = true;
      videoPorts.push_back(static_cast<std::uint16_t>(std::atoi(argv[++i])));
    } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seeds.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--access-lifetime") == 0 && i + 1 < argc) {
      accessLifetime = std::atoll(argv[++i]);
    } else if (std::strcmp(argv[i], "--deployments") == 0 && i + 1 < argc) {
      manyDeployments = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--long-names") == 0) {
      longNames = true;
    } else if (std::strcmp(argv[i], "--outage") == 0 && i + 1 < argc &&
               parseOutage(argv[i + 1], outageAfter, outageFor)) {
      ++i;
    } else if (std::strcmp(argv[i], "--drop-refresh") == 0 && i + 1 < argc) {
      dropRefresh = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--lose-refresh") == 0 && i + 1 < argc) {
      loseRefresh = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--remove-deployment") == 0 && i + 1 < argc) {
      removed.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--drop-after-switch") == 0 && i + 1 < argc) {
      dropAfterSwitch = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--slow") == 0 && i + 1 < argc) {
      slowMs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: fake-cloud [--port N] [--relay] [--relay-host ADDR] [--relay-netns NAME] "
                   "[--video-port P]... [--seed DIR]... "
                   "[--access-lifetime S] [--deployments N] [--long-names] [--outage AFTER:FOR] "
                   "[--drop-refresh N] [--lose-refresh N] [--remove-deployment ID]... "
                   "[--drop-after-switch N] [--slow MS]\n");
      return 2;
    }
  }
  quibo::testsupport::FakeCloudAPI api(port);
  if (api.Port() == 0) {
    std::fprintf(stderr, "fake-cloud: could not listen on 127.0.0.1:%u\n", port);
    return 1;
  }
  quibo::testsupport::FakeCloudModel model;
  if (longNames) {
    seedLongNames(model);
  } else {
    model.SeedDemo();
  }
  if (accessLifetime > 0) model.SetAccessLifetime(accessLifetime);
  if (manyDeployments > 0) {
    std::vector<quibo::testsupport::FakeDeployment> list = quibo::testsupport::FakeCloudModel::ManyDeployments(
        manyDeployments, "Perimeter watchtower over the northern loading docks, camera");
    list.front().label = "Line\nfeed\nlabel";
    model.SetDeployments("ten-a", std::move(list));
  }
  for (const std::string& id : removed) model.RemoveDeployment(id);
  if (dropAfterSwitch > 0) model.DropAfterSwitch(dropAfterSwitch);
  model.Install(api);
  if (slowMs > 0) api.SetReplyDelay(std::chrono::milliseconds(slowMs));
  if (dropRefresh > 0 || loseRefresh > 0) {
    // Counted on the server's thread only.
    auto drops = std::make_shared<int>(dropRefresh);
    auto losses = std::make_shared<int>(loseRefresh);
    api.SetHandler([&model, drops, losses](const quibo::testsupport::FakeHTTPRequest& r)
                       -> std::optional<quibo::testsupport::FakeHTTPReply> {
      const bool renewal = r.method == "POST" && r.path == "/cli/token/refresh";
      if (renewal && *drops > 0) {
        --*drops;
        std::printf("renewal dropped before the model saw it\n");
        return quibo::testsupport::FakeHTTPReply::Drop();
      }
      std::optional<quibo::testsupport::FakeHTTPReply> reply = model.Answer(r);
      if (renewal && *losses > 0 && reply) {
        --*losses;
        std::printf("renewal answered %d and the answer lost\n", reply->status);
        return quibo::testsupport::FakeHTTPReply::Drop();
      }
      return reply;
    });
  }
  const std::string base = api.BaseURL();
  const std::string serverName =
      longNames ? longText("control-server-europe-west", 200) : std::string("Fake");
  std::printf("fake-cloud listening on %s\n", base.c_str());
  std::printf("config.json:\n{\n  \"servers\": [\n    {\n      \"name\": \"Fake\",\n"
              "      \"url\": \"%s\"\n    }\n  ],\n  \"active_server\": \"%s\"\n}\n",
              base.c_str(), serverName.c_str());
  std::printf("pasted-code sign-in: %s\n", model.IssuePasteCode("u-1").c_str());
  std::printf("browser sign-in: open the address the program logs (curl -sL works too)\n");

  QTimer relayRetry;
  std::unique_ptr<quibo::testsupport::FakeCloudRelay> relay;
  if (relayOn) {
    quibo::testsupport::FakeCloudRelayOptions opts;
    opts.host = relayHost;
    opts.video_ports = videoPorts;
    std::string netnsError;
    if (!relayNetns.empty()) {
      // Written on the server's thread; the constructor returns once that ran.
      opts.on_thread = [&relayNetns, &netnsError] { quibo::testsupport::EnterRelayNetns(relayNetns, &netnsError); };
    }
    relay = std::make_unique<quibo::testsupport::FakeCloudRelay>(model, opts);
    if (!netnsError.empty()) {
      std::fprintf(stderr, "fake-cloud: relay: %s\n", netnsError.c_str());
      return 1;
    }
    if (!relayNetns.empty() && (relay->Server().Port() == 0 || relay->Server().TcpPort() == 0)) {
      std::fprintf(stderr, "fake-cloud: the relay could not listen on %s in network namespace %s\n",
                   relayHost.c_str(), relayNetns.c_str());
      return 1;
    }
    std::printf("relay on %s, session %08x; drone video to the operator's ports:",
                relay->Address().c_str(), opts.session_id);
    for (std::uint16_t p : videoPorts) std::printf(" %u", p);
    std::printf("%s\n", videoPorts.empty() ? " none" : "");
    std::printf("relay tcp on %s:%u\n", relayHost.c_str(), relay->Server().TcpPort());
    // On one machine another program may be given the relay's port while it is down (the system
    // hands out free ports): up tries again every 250 ms until the port is free.
    relayRetry.setInterval(250);
    QObject::connect(&relayRetry, &QTimer::timeout, [&] {
      if (!relay->Server().Up()) return;
      relayRetry.stop();
      std::printf("relay up\n");
      std::fflush(stdout);
    });
    quibo::testsupport::WatchRelaySignals(
        [&] {
          relayRetry.stop();
          relay->Server().Down();
          std::printf("relay down\n");
          std::fflush(stdout);
        },
        [&] {
          if (relayRetry.isActive()) return;
          if (relay->Server().Up()) {
            std::printf("relay up\n");
          } else {
            std::printf("relay could not listen again; trying every 250 ms\n");
            relayRetry.start();
          }
          std::fflush(stdout);
        });
  }
  if (!seeds.empty()) {
    // Both programs share one session, long-lived so that neither has to refresh it (a refresh
    // would leave the other's stale), unless --access-lifetime asks for renewals.
    model.SetAccessLifetime(accessLifetime > 0 ? accessLifetime : kDemoTokenLifetime);
    const quibo::testsupport::FakeCloudModel::Pair pair = model.Mint("u-1");
    for (const std::string& dir : seeds) {
      if (!seed(dir, serverName, base, pair)) return 1;
      std::printf("signed in: %s\n", dir.c_str());
    }
  }
  std::printf("fake-cloud ready\n");
  std::fflush(stdout);

  QTimer outageStart, outageEnd;
  outageStart.setSingleShot(true);
  outageEnd.setSingleShot(true);
  if (outageAfter >= 0) {
    QObject::connect(&outageStart, &QTimer::timeout, [&] {
      api.Refuse();
      std::printf("cloud down: connections refused for %d s\n", outageFor);
      std::fflush(stdout);
      outageEnd.start(outageFor * 1000);
    });
    QObject::connect(&outageEnd, &QTimer::timeout, [&] {
      std::printf(api.Return() ? "cloud back\n" : "cloud could not listen again\n");
      std::fflush(stdout);
    });
    outageStart.start(outageAfter * 1000);
  }

  std::size_t shown = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const auto requests = api.Requests();
    for (; shown < requests.size(); ++shown) {
      std::printf("%s %s\n", requests[shown].method.c_str(), requests[shown].target.c_str());
    }
    if (relay) {
      static std::size_t regs = 0;  // REGISTERs shown so far; the server keeps only the newest
      for (const auto& r : relay->Server().Registrations()) {
        if (r.seq < regs) continue;
        std::printf("relay: %s registered from %s:%u%s\n", r.role == 1 ? "drone side" : "operator side",
                    r.host.toString().toStdString().c_str(), r.port, r.proven ? "" : " (proof failed)");
        regs = r.seq + 1;
      }
    }
    std::fflush(stdout);
  });
  poll.start(200);
  return app.exec();
}
