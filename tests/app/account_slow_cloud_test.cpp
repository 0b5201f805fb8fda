// A slow cloud: every answer is a 200, but each comes 8.5 s after its request (times here are
// divided by kDivisor, the cloud's delay and the program's limits alike). An answer that arrives
// is a success however slow: the bar says connected with the time the request took, and the
// deployment list loads, at a start, at a first sign-in and with a renewal on the way. A listing
// that gets no answer within its deadline is made again.
#include <QRegularExpression>
#include <QTest>

#include "account_fixture.h"

namespace quibo::gui::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kDivisor = 20;
constexpr auto kAnswerDelay = 8500ms / kDivisor;

enum class Start { signedIn, pastedCode, expiredAccess };

struct SlowCase {
  const char* name;
  Start start;
  int refreshes;  // renewals the case needs
};

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

const SlowCase kSlowCases[] = {
    {"start_signed_in", Start::signedIn, 0},
    {"first_sign_in", Start::pastedCode, 0},
    {"expired_access_token", Start::expiredAccess, 1},
};

struct SlowCloudTest : AccountFixture, ::testing::WithParamInterface<SlowCase> {
  std::vector<connStatus> barStates;  // connState at every change the probe applied

  void SetUp() override {
    AccountFixture::SetUp();
    if (HasFatalFailure()) return;
    ui->account->opts.timeDivisor = kDivisor;
    ui->hooks.refreshPathStrip = [this](Ui& u) { barStates.push_back(u.connState); };
  }

  std::string dump() {
    std::string out;
    for (const FakeHTTPRequest& r : apiA.Requests()) out += r.method + " " + r.path + "\n";
    for (const std::string& m : logs.Messages()) out += "log: " + m + "\n";
    return out;
  }

  // The milliseconds "Connected · N ms" shows; -1 when the bar says something else.
  int shownMs() {
    static const QRegularExpression re(QStringLiteral("^Connected · (\\d+) ms$"));
    const QRegularExpressionMatch m = re.match(labelText("serverStatus"));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
  }
};

TEST_P(SlowCloudTest, EverySlowAnswerIsASuccess) {
  const SlowCase& c = GetParam();
  if (c.start == Start::expiredAccess) {
    modelA.SetAccessLifetime(-60);
    storeTokens("A", modelA);
    modelA.SetAccessLifetime(3600);
  } else if (c.start == Start::signedIn) {
    storeTokens("A", modelA);
  }
  apiA.SetReplyDelay(kAnswerDelay);
  ui->role = "client";
  ui->loadInitialState();
  showWindow();
  if (c.start == Start::pastedCode) {
    ASSERT_FALSE(ui->signedIn);
    onPasteSignIn(*ui, modelA.IssuePasteCode("u-1"));
  } else {
    ASSERT_TRUE(ui->signedIn);
    startSignedInTasks(*ui, "");
  }
  ASSERT_TRUE(eventually([&] {
    settle();
    return ui->connState == connConnected && ui->deployments.size() == 2 && tasksIdle();
  })) << dump();
  ASSERT_TRUE(quiet());
  EXPECT_TRUE(ui->signedIn);
  // A server that answers every request was never shown as unreachable, not even for a moment.
  for (connStatus s : barStates) EXPECT_NE(s, connDisconnected) << dump();
  // The time the slow answer took, never less than the cloud's delay.
  EXPECT_GE(shownMs(), kAnswerDelay.count()) << labelText("serverStatus").toStdString();
  EXPECT_EQ(labelText("deploymentTitle"), "North Tower Watch");
  EXPECT_EQ(labelText("accountName"), "Dana Okafor");
  EXPECT_EQ(countPath(apiA, "/cli/token/refresh"), c.refreshes) << dump();
  EXPECT_FALSE(logged("[auth] active-server token rejected (401) \u2014 re-authentication required"));
  saveShot(QStringLiteral("slow-cloud-%1").arg(c.name));
}

INSTANTIATE_TEST_SUITE_P(Starts, SlowCloudTest, ::testing::ValuesIn(kSlowCases),
                         [](const ::testing::TestParamInfo<SlowCase>& i) { return std::string(i.param.name); });

// The first listing gets no answer at all: once its deadline has passed the list is asked for
// again and loads, without a click.
TEST_F(SlowCloudTest, AListingCutByItsDeadlineIsMadeAgain) {
  std::atomic<int> listings{0};
  apiA.SetHandler([&](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
    if (r.path == "/tenants/ten-a/deployments" && listings.fetch_add(1) == 0) return FakeHTTPReply::Hang();
    return modelA.Answer(r);
  });
  startSignedIn();
  ASSERT_TRUE(eventually([&] {
    settle();
    return ui->deployments.size() == 2 && ui->connState == connConnected;
  })) << dump();
  EXPECT_GE(listings.load(), 2);
  EXPECT_TRUE(loggedPrefix("list deployments: ")) << dump();
  EXPECT_EQ(labelText("deploymentTitle"), "North Tower Watch");
  EXPECT_TRUE(ui->signedIn);
}

}  // namespace
}  // namespace quibo::gui::testing
