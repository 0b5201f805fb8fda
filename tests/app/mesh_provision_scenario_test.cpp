// Retuning the gateway from the mesh tab against the fake companion radio: over a serial
// pseudo-terminal the radio reads the set-radio command and the beacon line as sent; over the
// scripted Bluetooth central the frame goes out without its serial header.
#include <QAbstractEventDispatcher>
#include <QThread>

#include "mesh_provision_fixture.h"
#include "support/fake_radio.h"
#ifdef QUIBO_GUI_BLUETOOTH
#include "quibo-gui/mesh/ble.h"
#include "support/fake_ble_central.h"
#endif

namespace quibo::gui::testing {
namespace {

struct MeshProvisionSerial : MeshProvision {
  testsupport::SocatPty pty;

  void tweak(MeshOptions& o) override {
    const std::string host = pty.HostPath();
    o.links.scan = [host](int baud) { return scanOnly(host, baud); };
  }

  // The card in the mesh tab, as the user reaches it.
  bool openTab() {
    signedIn("proxy");
    showWindow();
    QWidget* tab = find(QStringLiteral("tab-mesh"));
    if (!tab) return false;
    QTest::mouseClick(tab, Qt::LeftButton, {}, QPoint(20, 10));
    settle();
    card = win->findChild<meshProvisionWidget*>(QStringLiteral("meshProvision"));
    return card != nullptr;
  }
};

TEST_F(MeshProvisionSerial, RetuneTheGateway) {
  if (!pty.Ok()) GTEST_SKIP() << "socat: " << pty.Error();
  testsupport::FakeRadio radio(pty.RadioPath());
  ASSERT_TRUE(radio.Opened()) << radio.OpenError();
  ASSERT_TRUE(openTab());
  EXPECT_EQ(card->shown(), "prompt");

  startMeshConnect(*ui);
  meshReconnect(*ui);
  ASSERT_TRUE(eventually([&] { return meshConnState(*ui).state == "connected"; }))
      << meshConnState(*ui).state << " " << meshConnState(*ui).subtitle;
  // The radio's SELF_INFO (its answer to APP_START) brings the form on the card's own tick.
  ASSERT_TRUE(eventually([&] {
    settle();
    return card->shown() == "form";
  })) << "radio: " << radio.Dump();
  EXPECT_EQ(liveLine(), QStringLiteral("869.525 MHz · BW 250 · SF 11 · CR 4/5 · 8s"));
  ASSERT_TRUE(eventually([&] {
    settle();
    return applyButton() && applyLabel() == QStringLiteral("Apply");
  }));

  const std::size_t before = radio.Commands().size();
  choose("provisionSF", QStringLiteral("9"));
  // The card sees the link up on its next check, if it had not yet when the form was built.
  ASSERT_TRUE(eventually([&] {
    settle();
    return applyButton() && applyButton()->isEnabled();
  }));
  clickApply();
  EXPECT_EQ(applyLabel(), QStringLiteral("Confirm change & apply"));
  clickApply();
  EXPECT_EQ(applyLabel(), QStringLiteral("Applied ✓"));
  const Bytes want = sensormesh::CmdSetRadioParams(869.525, 250, 9, 5);
  ASSERT_TRUE(radio.WaitForCommands([&](const std::vector<Bytes>& c) {
    for (std::size_t i = before; i < c.size(); ++i) {
      if (!c[i].empty() && c[i][0] == 0x0B) return true;
    }
    return false;
  })) << radio.Dump();
  std::vector<Bytes> setRadio;
  const std::vector<Bytes> cmds = radio.Commands();
  for (std::size_t i = before; i < cmds.size(); ++i) {
    if (!cmds[i].empty() && cmds[i][0] == 0x0B) setRadio.push_back(sensormesh::frameCmd(cmds[i]));
  }
  ASSERT_EQ(setRadio.size(), 1u) << radio.Dump();
  EXPECT_EQ(setRadio[0], want);
  EXPECT_EQ(setRadio[0].size(), 14u);
  shot("mesh-provision-scenario-applied");

  // The beacon target: the text line, whole.
  tap("provisionTarget-beacon");
  typeInterval(QStringLiteral("30"));
  clickApply();
  ASSERT_TRUE(radio.WaitForCommands([](const std::vector<Bytes>& c) {
    for (const Bytes& b : c) {
      if (text(b) == "set radio 869.525,250,9,5") return true;
    }
    return false;
  })) << radio.Dump();
  EXPECT_EQ(sensormesh::PollInterval(), std::chrono::seconds(30));

  // The radio reports other parameters: the form follows.
  mf::SelfInfoSpec other;
  other.freqKHz = 868100;
  other.bwHz = 62500;
  other.sf = 12;
  other.cr = 8;
  radio.Push(mf::SelfInfo(other));
  ASSERT_TRUE(eventually([&] {
    settle();
    return liveLine() == QStringLiteral("868.1 MHz · BW 62.5 · SF 12 · CR 4/8 · 30s");
  })) << liveLine().toStdString();
  EXPECT_EQ(part<QComboBox>("provisionFreq")->currentText(), QStringLiteral("EU 868 · 868.1"));
  EXPECT_EQ(part<QComboBox>("provisionBW")->currentText(), QStringLiteral("62.5"));

  // The link goes down: Apply greys out on the next check.
  choose("provisionCR", QStringLiteral("4/5"));
  meshDisconnect(*ui);
  ASSERT_TRUE(eventually([&] {
    settle();
    return applyButton() && !applyButton()->isEnabled();
  }));
  EXPECT_EQ(applyLabel(), QStringLiteral("Apply (1)"));
  stopMeshTasks(*ui);
}

#ifdef QUIBO_GUI_BLUETOOTH
struct MeshProvisionBLE : MeshProvision {
  testsupport::FakeBleCentral central;
  std::atomic<QThread*> linkThread{nullptr};

  void tweak(MeshOptions& o) override {
    o.links.runBLE = [this, run = meshBLERunOver(central)](const MeshPeer& peer, sensormesh::Model& m,
                                                            sensormesh::FrameCallback onFrame,
                                                            ScopePtr stop) {
      linkThread.store(QThread::currentThread());
      run(peer, m, std::move(onFrame), std::move(stop));
    };
  }

  // Runs fn on the link's thread (the central's) and waits for it.
  template <typename T>
  T onLink(std::function<T()> fn) {
    struct result {
      std::atomic<bool> done{false};
      T value{};
    };
    auto r = std::make_shared<result>();
    std::function<void()> call = [r, fn] {
      r->value = fn();
      r->done.store(true);
    };
    QMetaObject::invokeMethod(linkThread.load()->eventDispatcher(), std::move(call));
    EXPECT_TRUE(eventually([&] { return r->done.load(); }));
    return r->done.load() ? r->value : T{};
  }
  std::vector<Bytes> writes() {
    return onLink<std::vector<Bytes>>([this] { return central.writes; });
  }
};

TEST_F(MeshProvisionBLE, FrameWithoutHeaderAndLineWhole) {
  ensureMeshModel(*ui);
  startMeshConnect(*ui);
  selectBLETransport(*ui);
  ui->mesh->blePeer.store(std::make_shared<const MeshPeer>(MeshPeer{"MeshCore-field", "C0:FF:EE:00:00:25", "C0:FF:EE:00:00:25", -60}));
  meshReconnect(*ui);
  ASSERT_TRUE(eventually([&] {
    return linkThread.load() && onLink<bool>([this] { return central.subscribed; });
  })) << meshConnState(*ui).state;
  onLink<bool>([this] {
    central.Notify(mf::SelfInfo({}));
    return true;
  });
  realSend = true;  // the link's own queue
  showCard();
  ASSERT_TRUE(eventually([&] {
    sync();
    return card->shown() == "form" && meshConnState(*ui).state == "connected";
  })) << meshConnState(*ui).state;

  const std::size_t before = writes().size();
  choose("provisionCR", QStringLiteral("4/7"));
  clickApply();
  ASSERT_TRUE(eventually([&] { return writes().size() > before; }));
  const Bytes want = sensormesh::CmdSetRadioParams(869.525, 250, 11, 7);
  std::vector<Bytes> w = writes();
  const Bytes payload(want.begin() + 3, want.end());
  EXPECT_NE(std::find(w.begin() + static_cast<long>(before), w.end(), payload), w.end());
  EXPECT_EQ(payload.size(), 11u);

  tap("provisionTarget-beacon");
  choose("provisionCR", QStringLiteral("4/8"));
  clickApply();
  ASSERT_TRUE(eventually([&] {
    for (const Bytes& b : writes()) {
      if (text(b) == "set radio 869.525,250,11,8\r\n") return true;
    }
    return false;
  }));
  meshDisconnect(*ui);
  stopMeshTasks(*ui);
}
#endif

}  // namespace
}  // namespace quibo::gui::testing
