// What the drone-link card keeps of what is typed into it: a table of texts, each finished the
// way a user finishes an entry, against what config.json, the secrets file and the credential
// store hold then and what the card shows after a restart.
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>

#include "cliconfig/secrets.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/relay/secret_entry.h"
#include "relay_fixture.h"
#include "support/fake_keyring.h"
#include "support/keyring_session.h"

namespace quibo::gui::testing::relay_drone_keep_test {
namespace {

// Where the pass phrase is to go.
enum class Store { Off, Answers, Fails };

struct DroneKeepTest : RelayFixture {
  std::unique_ptr<testsupport::FakeKeyring> keyring;

  void useStore(Store s) {
    if (s == Store::Off) return;
    env.push_back(std::make_unique<ScopedEnv>("QUIBO_NO_KEYRING", ""));
    keyring = std::make_unique<testsupport::FakeKeyring>();
    keyring->Install();
    if (s == Store::Fails) {
      keyring->SetFailWrites(true);
      keyring->SetFailReads(true);
    }
  }
  void TearDown() override {
    RelayFixture::TearDown();
    keyring.reset();
  }

  QString configPath() const { return tmp.path() + "/cfg/config.json"; }
  QJsonObject config() const {
    QFile f(configPath());
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
  }
  QByteArray configBytes() const {
    QFile f(configPath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  std::string secretFile() const {
    Result<std::string> s = cliconfig::LoadSecret("drone-rtsp");
    return s ? *s : "<none>";
  }
  std::string storeValue() const {
    return keyring && keyring->Has("drone-rtsp") ? keyring->Value("drone-rtsp") : "<none>";
  }

  void storeDrone(const std::string& mav, const std::string& rtsp, const std::string& mode = "rtsp") {
    cliconfig::Context c = *cliconfig::LoadContext();
    c.DroneMavlink = mav;
    c.DroneRTSP = rtsp;
    c.VideoMode = mode;
    ASSERT_TRUE(cliconfig::SaveContext(c));
  }

  QLineEdit* focusEntry(const QString& name) {
    settle();
    auto* e = find<QLineEdit>(name);
    if (!e) return nullptr;
    win->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(win.get()));
    e->setFocus();
    settle();
    return e;
  }

  // Types text over the entry's own, then finishes it: Return, or the focus leaving it.
  void typeAndFinish(const QString& name, const QString& text, bool byReturn) {
    QLineEdit* e = focusEntry(name);
    ASSERT_NE(e, nullptr) << name.toStdString();
    e->selectAll();
    QTest::keyClick(e, Qt::Key_Backspace);
    QTest::keyClicks(e, text);
    settle();
    if (byReturn) {
      QTest::keyClick(e, Qt::Key_Return);
    } else {
      find<QWidget>(QStringLiteral("relayAction"))->setFocus();
      if (QApplication::focusWidget() == e) e->clearFocus();
    }
    settle();
  }

  // A new window on the same folders, as the next start of the program builds it.
  void restart() {
    stopRelayTasks(*ui);
    win.reset();
    ui.reset();
    settle();
    win = NewMainWindow();
    ui = std::make_unique<Ui>(app, win.get());
    ui->screenAreaOverride = [] { return QRect(0, 0, 4000, 3000); };
    relayWindow("proxy");
  }
};

struct Case {
  const char* what;
  const char* before;  // the form: "simple" (stored 10.0.0.5), "advanced" or "sink"
  const char* entry;
  const char* typed;
  // After the entry is finished, and again after a restart:
  const char* mavlink;  // config.json's drone_mavlink
  const char* rtsp;     // config.json's drone_rtsp
  const char* pass;     // the pass phrase kept; "<none>" when none is
  const char* shown;    // the entry's text (as typed) after the restart
  bool valid;           // Start tunnel offered after the restart
  const char* hint;     // the red hint's or reason's object name while the text is on screen; "" none
};

const Case kCases[] = {
    {"port above the range", "simple", "rtspPortEntry", "99999", "10.0.0.5:14550", "10.0.0.5:554", "<none>", "554", true, "rtspPortHint"},
    {"port 0", "simple", "rtspPortEntry", "0", "10.0.0.5:14550", "10.0.0.5:554", "<none>", "554", true, "rtspPortHint"},
    {"port not a number", "simple", "rtspPortEntry", "55a", "10.0.0.5:14550", "10.0.0.5:554", "<none>", "554", true, "rtspPortHint"},
    {"port 65535", "simple", "rtspPortEntry", "65535", "10.0.0.5:14550", "10.0.0.5:65535", "<none>", "65535", true, ""},
    {"port with blanks", "simple", "rtspPortEntry", " 8554 ", "10.0.0.5:14550", "10.0.0.5:8554", "<none>", "8554", true, ""},
    {"IP out of range", "simple", "droneIPEntry", "192.168.1.256", "10.0.0.5:14550", "10.0.0.5:554", "<none>", "10.0.0.5", true, "droneIPHint"},
    {"IP with five parts", "simple", "droneIPEntry", "1.2.3.4.5", "10.0.0.5:14550", "10.0.0.5:554", "<none>", "10.0.0.5", true, "droneIPHint"},
    {"IP with leading zeros", "simple", "droneIPEntry", "192.168.001.020", "192.168.1.20:14550", "192.168.1.20:554", "<none>", "192.168.1.20", true, ""},
    {"sink port above the range", "sink", "sinkPortEntry", "70000", "10.0.0.5:14550", "10.0.0.5:554", "<none>", "11500", true, "statusReason"},
    {"sink port", "sink", "sinkPortEntry", "11600", "10.0.0.5:14550", "10.0.0.5:554", "<none>", "11600", true, ""},
    {"MAVLink port above the range", "advanced", "droneMavEntry", "drone.local:99999", "drone.local:14550", "rtsp://10.0.0.5:554/live", "<none>", "drone.local:14550", true, "statusReason"},
    {"MAVLink host name", "advanced", "droneMavEntry", "drone.local:14551", "drone.local:14551", "rtsp://10.0.0.5:554/live", "<none>", "drone.local:14551", true, ""},
    {"RTSP URL with pass phrase", "advanced", "droneRTSPEntry", "rtsp://admin:s3cr%40t@10.0.0.5:554/live", "drone.local:14550", "rtsp://admin@10.0.0.5:554/live", "s3cr%40t", "rtsp://admin:s3cr%40t@10.0.0.5:554/live", true, ""},
    {"RTSP URL without pass phrase", "advanced", "droneRTSPEntry", "rtsp://admin@10.0.0.5:8554/cam", "drone.local:14550", "rtsp://admin@10.0.0.5:8554/cam", "<none>", "rtsp://admin@10.0.0.5:8554/cam", true, ""},
    {"RTSP URL with a bad port", "advanced", "droneRTSPEntry", "rtsp://admin:pw@10.0.0.5:0/live", "drone.local:14550", "rtsp://10.0.0.5:554/live", "<none>", "rtsp://10.0.0.5:554/live", true, "statusReason"},
};

TEST_F(DroneKeepTest, OnlyWhatWasOnScreenAndValidIsKept) {
  for (const Store store : {Store::Off, Store::Answers, Store::Fails}) {
    for (const Case& c : kCases) {
      for (const bool byReturn : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + (store == Store::Off ? " / store off" : store == Store::Answers ? " / store" : " / store failing") +
                     (byReturn ? " / Return" : " / focus out"));
        TearDown();
        SetUp();
        useStore(store);
        const std::string form = c.before;
        if (form == "advanced") {
          storeDrone("drone.local:14550", "rtsp://10.0.0.5:554/live");
        } else {
          storeDrone("10.0.0.5:14550", "10.0.0.5:554", form == "sink" ? "sink" : "rtsp");
        }
        relayWindow("proxy");
        typeAndFinish(QString::fromLatin1(c.entry), QString::fromUtf8(c.typed), byReturn);

        // While the text is on screen: an invalid one says so in red and greys Start tunnel
        // with a reason beside it.
        if (*c.hint) {
          auto* hint = find<QLabel>(QString::fromLatin1(c.hint));
          ASSERT_NE(hint, nullptr) << c.hint;
          const QColor red = colDanger.q(), amber = colAmber.q();
          const QColor ink = hint->palette().color(QPalette::WindowText);
          EXPECT_TRUE(ink == red || ink == amber) << ink.name().toStdString();
          EXPECT_EQ(actionKind(), "blocked");
          auto* reason = find<QLabel>(QStringLiteral("statusReason"));
          ASSERT_NE(reason, nullptr) << "Start tunnel greyed without a reason";
          EXPECT_FALSE(reason->text().isEmpty());
          auto* e = find<QLineEdit>(QString::fromLatin1(c.entry));
          ASSERT_NE(e, nullptr);
          EXPECT_TRUE(e->property("invalid").toBool()) << "the entry's border stays grey";
        } else {
          EXPECT_EQ(find<QLabel>(QStringLiteral("statusReason")), nullptr);
          EXPECT_EQ(actionKind(), "hi");
        }

        for (int round = 0; round < 2; ++round) {
          SCOPED_TRACE(round == 0 ? "after the entry" : "after a restart");
          const QJsonObject cfg = config();
          EXPECT_EQ(cfg.value("drone_mavlink").toString().toStdString(), c.mavlink);
          EXPECT_EQ(cfg.value("drone_rtsp").toString().toStdString(), c.rtsp);
          const std::string pass = c.pass;
          if (pass != "<none>") {
            EXPECT_FALSE(configBytes().contains(QByteArray::fromStdString(pass)));
          }
          if (store == Store::Answers) {
            EXPECT_EQ(storeValue(), pass);
            EXPECT_EQ(secretFile(), "<none>");
          } else {
            EXPECT_EQ(secretFile(), pass);
            if (keyring) {
              EXPECT_EQ(storeValue(), "<none>");
            }
          }
          if (round == 0) restart();
        }
        // The restarted card shows what was kept.
        auto* e = find<QLineEdit>(QString::fromLatin1(c.entry));
        ASSERT_NE(e, nullptr);
        const auto* secret = dynamic_cast<secretURLEntry*>(e);
        EXPECT_EQ((secret ? secret->plainText() : e->text()).toStdString(), c.shown);
        EXPECT_EQ(actionKind(), c.valid ? "hi" : "blocked");
        EXPECT_FALSE(e->property("invalid").toBool());
      }
    }
  }
}

TEST_F(DroneKeepTest, ThePassPhraseIsSavedOnceWhenTheEntryIsFinished) {
  useStore(Store::Answers);
  storeDrone("drone.local:14550", "rtsp://10.0.0.5:554/live");
  relayWindow("proxy");
  keyring->ClearCalls();
  QLineEdit* e = focusEntry(QStringLiteral("droneRTSPEntry"));
  ASSERT_NE(e, nullptr);
  e->selectAll();
  QTest::keyClick(e, Qt::Key_Backspace);
  QTest::keyClicks(e, QStringLiteral("rtsp://admin:abcdef@10.0.0.5:554/live"));
  settle();
  // Typing writes nothing anywhere.
  EXPECT_TRUE(keyring->Calls().empty());
  EXPECT_EQ(config().value("drone_rtsp").toString(), "rtsp://10.0.0.5:554/live");
  QTest::keyClick(e, Qt::Key_Return);
  settle();
  int sets = 0;
  for (const auto& call : keyring->Calls()) sets += call.op == "set";
  EXPECT_EQ(sets, 1);
  EXPECT_EQ(storeValue(), "abcdef");
}

TEST_F(DroneKeepTest, ThePassPhraseIsMaskedWhileTheEntryHasNoFocus) {
  storeDrone("drone.local:14550", "rtsp://10.0.0.5:554/live");
  relayWindow("proxy");
  typeAndFinish(QStringLiteral("droneRTSPEntry"), QStringLiteral("rtsp://admin:hunter22@10.0.0.5:554/live"), false);
  auto* e = find<QLineEdit>(QStringLiteral("droneRTSPEntry"));
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->hasFocus());
  EXPECT_FALSE(e->text().contains(QStringLiteral("hunter22"))) << e->text().toStdString();
  EXPECT_EQ(e->text(), QStringLiteral("rtsp://admin:••••@10.0.0.5:554/live"));
  saveShot(QStringLiteral("drone_rtsp_masked"));
  // With the focus back, the text as typed.
  e->setFocus();
  settle();
  EXPECT_EQ(e->text(), QStringLiteral("rtsp://admin:hunter22@10.0.0.5:554/live"));
  // After a restart, masked again.
  restart();
  e = find<QLineEdit>(QStringLiteral("droneRTSPEntry"));
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->text().contains(QStringLiteral("hunter22")));
}

TEST_F(DroneKeepTest, ThePassPhraseFileIsTheUsersAlone) {
  storeDrone("drone.local:14550", "rtsp://10.0.0.5:554/live");
  relayWindow("proxy");
  typeAndFinish(QStringLiteral("droneRTSPEntry"), QStringLiteral("rtsp://admin:pw1@10.0.0.5:554/live"), true);
  const QString path = QString::fromStdString(cliconfig::SecretsFilePath());
  ASSERT_TRUE(QFileInfo::exists(path)) << path.toStdString();
  EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(tmp.path() + "/cfg/credentials.json").absolutePath());
#ifndef _WIN32
  EXPECT_EQ(QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ReadOwner | QFile::WriteOwner),
            QFileDevice::Permissions());
#endif
  EXPECT_FALSE(configBytes().contains("pw1"));
}

TEST_F(DroneKeepTest, WhenNothingCanHoldThePassPhraseTheCardSaysSo) {
  useStore(Store::Fails);
  storeDrone("drone.local:14550", "rtsp://10.0.0.5:554/live");
  // The secrets file cannot be written: a folder stands where it would go.
  QDir().mkpath(QString::fromStdString(cliconfig::SecretsFilePath()) + "/blocked");
  relayWindow("proxy");
  typeAndFinish(QStringLiteral("droneRTSPEntry"), QStringLiteral("rtsp://admin:pw2@10.0.0.5:554/live"), true);
  settle();
  auto* note = find<QLabel>(QStringLiteral("passProblem"));
  ASSERT_NE(note, nullptr) << "the lost pass phrase goes unmentioned";
  EXPECT_TRUE(note->text().startsWith(QStringLiteral("Pass phrase not kept: "))) << note->text().toStdString();
  EXPECT_FALSE(note->text().contains(QStringLiteral("pw2")));
  EXPECT_FALSE(configBytes().contains("pw2"));
  // The session still has it for this run.
  EXPECT_EQ(ui->relay->link.droneRTSPManual, "rtsp://admin:pw2@10.0.0.5:554/live");
  saveShot(QStringLiteral("drone_pass_not_kept"));
}

#ifndef _WIN32
// The credential store switched on, its service stopped: a private gnome-keyring session whose
// daemon has ended while its bus stays up, so that nothing answers for the store. The pass
// phrase goes to the user's own file, the card has nothing to warn about, and a restart finds
// it there. Once the service answers again the pass phrase is still kept: in the store, or in
// the file where the store client still holds its session with the daemon that ended (a
// process that talked to the store before the stop does).
TEST_F(DroneKeepTest, WithTheStoresServiceStoppedThePassPhraseGoesToTheUsersFile) {
  QUIBO_REQUIRE_KEYRING_SESSION();
  testsupport::KeyringSession& session = testsupport::KeyringSession::Shared();
  env.push_back(std::make_unique<ScopedEnv>("QUIBO_NO_KEYRING", ""));
  storeDrone("drone.local:14550", "rtsp://10.0.0.5:554/live");
  ASSERT_TRUE(session.StopService()) << session.error().toStdString();
  struct StartAgain {
    testsupport::KeyringSession& s;
    ~StartAgain() { s.StartService(); }
  } startAgain{session};

  relayWindow("proxy");
  typeAndFinish(QStringLiteral("droneRTSPEntry"), QStringLiteral("rtsp://admin:pw3@10.0.0.5:554/live"), true);
  EXPECT_EQ(secretFile(), "pw3");
  EXPECT_EQ(config().value("drone_rtsp").toString(), "rtsp://admin@10.0.0.5:554/live");
  EXPECT_FALSE(configBytes().contains("pw3"));
  EXPECT_TRUE(loggedPrefix("[drone-cfg] credential store: ")) << "the store's failure goes unlogged";
  EXPECT_EQ(find<QLabel>(QStringLiteral("passProblem")), nullptr) << "the pass phrase was kept";
  saveShot(QStringLiteral("drone_pass_store_stopped"));
  restart();
  auto* e = dynamic_cast<secretURLEntry*>(find<QLineEdit>(QStringLiteral("droneRTSPEntry")));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->plainText(), QStringLiteral("rtsp://admin:pw3@10.0.0.5:554/live"));

  ASSERT_TRUE(session.StartService()) << session.error().toStdString();
  typeAndFinish(QStringLiteral("droneRTSPEntry"), QStringLiteral("rtsp://admin:pw4@10.0.0.5:554/live"), true);
  const QByteArray inStore = session.Lookup(QStringLiteral("com.quibocast.cli"), QStringLiteral("drone-rtsp"));
  if (inStore == QByteArray("pw4")) {
    EXPECT_EQ(secretFile(), "<none>") << "the file's copy stays beside the store's";
  } else {
    EXPECT_EQ(secretFile(), "pw4") << "kept neither in the store nor in the file";
  }
  EXPECT_FALSE(configBytes().contains("pw4"));
  EXPECT_EQ(find<QLabel>(QStringLiteral("passProblem")), nullptr);
}
#endif

// Reached with Tab, the link's focus ring runs round its text, not through it.
TEST_F(DroneKeepTest, TheFocusRingOfATextLinkRunsRoundItsText) {
  relayWindow("proxy");
  for (const char* name : {"manualLink", "simpleLink"}) {
    SCOPED_TRACE(name);
    if (std::string(name) == "simpleLink") {
      click(QStringLiteral("manualLink"));
    }
    QWidget* link = find<QWidget>(QString::fromLatin1(name));
    ASSERT_NE(link, nullptr);
    win->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(win.get()));
    QWidget* before = link->previousInFocusChain();
    while (before && !(before->focusPolicy() & Qt::TabFocus)) before = before->previousInFocusChain();
    ASSERT_NE(before, nullptr);
    before->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    settle();
    ASSERT_TRUE(link->hasFocus()) << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
    auto* ring = link->findChild<QWidget*>(QStringLiteral("focusRing"));
    ASSERT_NE(ring, nullptr);
    ASSERT_TRUE(ring->isVisible());
    auto* label = link->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    // The ring's two pixels lie outside the text's own box.
    const QRect text(label->mapTo(link, QPoint(0, 0)), label->size());
    const QRect inside = ring->geometry().adjusted(2, 2, -2, -2);
    EXPECT_TRUE(inside.contains(text)) << "ring " << ring->geometry().height() << " text " << text.y() << "+"
                                       << text.height();
    saveShot(QStringLiteral("focus_ring_%1").arg(QString::fromLatin1(name)));
  }
}

}  // namespace
}  // namespace quibo::gui::testing::relay_drone_keep_test
