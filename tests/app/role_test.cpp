#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include "quibo-gui/hosts.h"
#include "quibo-gui/palette.h"
#include "quibo-gui/role.h"
#include "quibo-gui/widgets.h"
#include "shell_fixture.h"

namespace {

using namespace quibo::gui;
using quibo::gui::testing::settle;
using quibo::gui::testing::ShellFixture;

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<absent>");
}

bool hasLabel(QWidget* root, const QString& text) {
  for (QLabel* l : root->findChildren<QLabel*>()) {
    if (l->text() == text) return true;
  }
  return false;
}

using RoleFile = ShellFixture;

TEST_F(RoleFile, OnlyTheTwoWordsCount) {
  struct Case {
    QByteArray content;  // "<absent>": no file
    const char* want;
  };
  const Case cases[] = {
      {"client", "client"},  {"proxy", "proxy"},     {"proxy\n  ", "proxy"},
      {"\t client\r\n", "client"}, {"Proxy", ""},    {"drone", ""},
      {"", ""},              {"client proxy", ""},   {"<absent>", ""},
  };
  for (const Case& c : cases) {
    QFile::remove(rolePath());
    if (c.content != "<absent>") writeFile(rolePath(), c.content);
    EXPECT_EQ(loadRole(), c.want) << c.content.toStdString();
  }
}

TEST_F(RoleFile, SaveWritesTheBareWordInThePerUserFolder) {
  EXPECT_EQ(QString::fromStdString(roleFilePath()), rolePath())
      << "the role file ignores QUIBO_CONFIG_DIR";
  saveRole("proxy");
  EXPECT_EQ(readAll(rolePath()), QByteArray("proxy"));
  EXPECT_EQ(loadRole(), "proxy");
  saveRole("client");
  EXPECT_EQ(readAll(rolePath()), QByteArray("client"));
#ifndef _WIN32  // a mode; Windows files have an ACL instead
  EXPECT_EQ(QFileInfo(rolePath()).permissions(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther);
#endif
  EXPECT_FALSE(QFile::exists(tmp.path() + "/cfg/role"));
}

TEST_F(RoleFile, NoConfigDirectoryReadsAndWritesNothing) {
  quibo::gui::testing::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/dir");
#ifdef _WIN32
  qunsetenv("APPDATA");  // the fixture puts it back
#endif
  EXPECT_EQ(roleFilePath(), "");
  saveRole("proxy");
  EXPECT_EQ(loadRole(), "");
  EXPECT_FALSE(QFile::exists(QStringLiteral("relative/dir/quibo/role")));
}

TEST(RoleInfo, RecordsPerRole) {
  const roleInfo& field = roleInfoFor("proxy");
  EXPECT_EQ(field.title, "In the field");
  EXPECT_EQ(field.icon, "drone");
  EXPECT_EQ(field.fieldKeys, (std::array<std::string, 2>{"", ""}));
  EXPECT_EQ(field.fieldVals, (std::array<std::string, 2>{"", ""}));
  for (const char* other : {"client", "", "Proxy"}) {
    const roleInfo& cc = roleInfoFor(other);
    EXPECT_EQ(cc.title, "In the Command Center") << other;
    EXPECT_EQ(cc.fieldVals[0], "127.0.0.1:14551");
    EXPECT_EQ(cc.fieldVals[1], "127.0.0.1:5554");
  }
}

TEST_F(ShellFixture, SetupScreenContinuesAsClientByDefault) {
  ui->relayState = "signedout";
  showWindow();
  ASSERT_NE(find("setupScreen"), nullptr);
  EXPECT_EQ(win->size(), QSize(1326, 720));
  EXPECT_EQ(ui->chromeHost->content(), nullptr);
  EXPECT_TRUE(hasLabel(win.get(), QStringLiteral("Where is this machine?")));
  // The top left corner holds no text: the app background.
  EXPECT_EQ(win->grab().toImage().pixelColor(6, 6).rgb(), colAppBg.q().rgb());
  saveShot(QStringLiteral("role_screen"));

  auto* cont = find<QPushButton>(QStringLiteral("continueButton"));
  ASSERT_NE(cont, nullptr);
  QTest::mouseClick(cont, Qt::LeftButton);
  settle();
  EXPECT_EQ(ui->role, "client");
  EXPECT_EQ(readAll(rolePath()), QByteArray("client"));
  EXPECT_EQ(find("setupScreen"), nullptr);
  EXPECT_NE(find("signInPlaceholder"), nullptr) << "signed out: the sign-in screen follows";
}

TEST_F(ShellFixture, SetupScreenPickThenContinue) {
  signedIn();
  ui->role.clear();
  showWindow();
  auto* proxy = find(QStringLiteral("setupCard-proxy"));
  ASSERT_NE(proxy, nullptr);
  QTest::mouseClick(proxy, Qt::LeftButton, {}, QPoint(20, 20));
  settle();
  EXPECT_EQ(ui->role, "") << "a pick alone changes nothing";
  EXPECT_EQ(readAll(rolePath()), QByteArray("<absent>"));
  saveShot(QStringLiteral("role_screen_proxy"));
  QTest::mouseClick(find<QPushButton>(QStringLiteral("continueButton")), Qt::LeftButton);
  settle();
  EXPECT_EQ(ui->role, "proxy");
  EXPECT_EQ(readAll(rolePath()), QByteArray("proxy"));
  EXPECT_NE(find("workspace-relay"), nullptr) << "signed in: the shell follows";
}

// The role strip of a shown shell in a given relay state.
struct RoleStrip : ShellFixture {
  void showShell(const char* relayState) {
    signedIn("client");
    ui->relayState = relayState;
    showWindow();
  }
  void tapCard(const char* role) {
    QWidget* card = find(QString::fromLatin1("roleCard-") + role);
    ASSERT_NE(card, nullptr) << role;
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(card->width() / 2, card->height() / 2));
    settle();
  }
};

TEST_F(RoleStrip, TapsAreIgnoredWhileASessionIsLive) {
  struct Case {
    const char* state;
    const char* roleAfter;
    QByteArray file;
  };
  const Case cases[] = {
      {"idle", "proxy", "proxy"},
      {"connecting", "client", "<absent>"},
      {"relaying", "client", "<absent>"},
      {"dropped", "proxy", "proxy"},
  };
  for (const Case& c : cases) {
    QFile::remove(rolePath());
    showShell(c.state);
    const bool live = std::string(c.state) == "connecting" || std::string(c.state) == "relaying";
    for (const char* role : {"client", "proxy"}) {
      QWidget* card = find(QString::fromLatin1("roleCard-") + role);
      ASSERT_NE(card, nullptr);
      EXPECT_EQ(dynamic_cast<tappable*>(card) != nullptr, !live) << c.state << " " << role;
    }
    tapCard("proxy");
    EXPECT_EQ(ui->role, c.roleAfter) << c.state;
    EXPECT_EQ(readAll(rolePath()), c.file) << c.state;
  }
}

TEST_F(RoleStrip, StateTurningLiveAfterTheStripWasBuiltStillRefuses) {
  showShell("idle");
  ui->relayState = "relaying";
  tapCard("proxy");
  EXPECT_EQ(ui->role, "client");
  EXPECT_EQ(readAll(rolePath()), QByteArray("<absent>"));
}

TEST_F(RoleStrip, TappingTheCurrentRoleWritesNothing) {
  showShell("idle");
  tapCard("client");
  EXPECT_EQ(ui->role, "client");
  EXPECT_EQ(readAll(rolePath()), QByteArray("<absent>"));
}

TEST_F(RoleStrip, ChangeRebuildsStripAndColumn) {
  int columns = 0;
  ui->hooks.relayConfig = [&columns](Ui& u) {
    ++columns;
    auto* l = new QLabel(QString::fromStdString(roleInfoFor(u.role).cfgLabel));
    l->setObjectName(QStringLiteral("cfgLabel"));
    return l;
  };
  showShell("idle");
  const int before = columns;
  QWidget* oldStrip = ui->roleStripHost->content();
  tapCard("proxy");
  EXPECT_EQ(columns, before + 1);
  EXPECT_NE(ui->roleStripHost->content(), oldStrip);
  auto* label = find<QLabel>(QStringLiteral("cfgLabel"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), QStringLiteral("Drone link"));
  saveShot(QStringLiteral("role_strip_proxy"));
}

}  // namespace
