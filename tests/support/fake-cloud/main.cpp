// fake-cloud: the tests' cloud model as a program, for trying the desktop program by hand.
//
//   fake-cloud [--port N]
//
// Serves the demo account on http://127.0.0.1:N (a free port when N is 0 or absent), prints
// the address, a config.json that names it, and a code for the pasted-code sign-in, then runs
// until interrupted. Every request is printed as it arrives.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/fake_cloud_api.h"
#include "support/fake_cloud_model.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  quint16 port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = static_cast<quint16>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: fake-cloud [--port N]\n");
      return 2;
    }
  }
  quibo::testsupport::FakeCloudAPI api(port);
  if (api.Port() == 0) {
    std::fprintf(stderr, "fake-cloud: could not listen on 127.0.0.1:%u\n", port);
    return 1;
  }
  quibo::testsupport::FakeCloudModel model;
  model.SeedDemo();
  model.Install(api);
  const std::string base = api.BaseURL();
  std::printf("fake-cloud listening on %s\n", base.c_str());
  std::printf("config.json:\n{\n  \"servers\": [\n    {\n      \"name\": \"Fake\",\n"
              "      \"url\": \"%s\"\n    }\n  ],\n  \"active_server\": \"Fake\"\n}\n",
              base.c_str());
  std::printf("pasted-code sign-in: %s\n", model.IssuePasteCode("u-1").c_str());
  std::printf("browser sign-in: open the address the program logs (curl -sL works too)\n");
  std::fflush(stdout);

  std::size_t shown = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const auto requests = api.Requests();
    for (; shown < requests.size(); ++shown) {
      std::printf("%s %s\n", requests[shown].method.c_str(), requests[shown].target.c_str());
    }
    std::fflush(stdout);
  });
  poll.start(200);
  return app.exec();
}
