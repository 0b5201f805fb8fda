/*
 * Puts the shell's mesh tab on screen and gives tests short helpers to drive and read it. tweak
 * swaps in link functions that count their calls and then wait to be stopped, openMeshTab shows
 * the window, and refresh redraws the panel after a test has changed state. The getters find
 * widgets by object name each time, so they keep working when a redraw replaces a widget. The
 * Bluetooth scan shares scanMu and scanCv with the test, which can hold it part-way and let it go
 * with releaseScan.
 */
#pragma once

// The mesh tab with the gateway panel, stand-in link functions and a scripted Bluetooth scan, and
// the error and information dialogs recorded instead of shown. Without startLoop() the connect
// loop and the ticker stay off, so a test sets the connection's flags itself.

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mesh_fixture.h"
#include "quibo-gui/mesh/gateway.h"
#include "quibo-gui/mesh/keep.h"
#include "quibo-gui/shell/hosts.h"

namespace quibo::gui::testing {

struct MeshGatewayFixture : MeshFixture {
  // The Bluetooth scan: every call counts, waits while held, then gives scanResult.
  std::mutex scanMu;
  std::condition_variable scanCv;
  // Set it before the scan begins; a scan that finds it false goes straight through.
  bool holdScan = false;
  int bleScans = 0;
  Result<std::vector<MeshPeer>> scanResult = std::vector<MeshPeer>{};
  // Atomic because tests read these counts while the link functions may be running on another
  // thread.
  std::atomic<int> usbScans{0}, serialRuns{0}, bleRuns{0};
  // By default the USB scan finds no ports. A test that wants another outcome sets this before the
  // scan runs.
  sensormesh::GatewayScan usbResult{sensormesh::ScanNoPorts, "", {}};
  // What the dialogs would have shown (GUI thread).
  std::vector<std::string> errors;
  std::vector<std::pair<std::string, std::string>> infos;

  void tweak(MeshOptions& o) override {
    o.connect.pausedPoll = std::chrono::milliseconds(2);
    o.connect.afterScan = std::chrono::milliseconds(2);
    o.connect.afterLink = std::chrono::milliseconds(2);
    o.connect.tick = std::chrono::milliseconds(20);
    o.links.bleScanFor = std::chrono::milliseconds(30);
    o.links.scan = [this](int) {
      ++usbScans;
      return usbResult;
    };
    auto untilStopped = [](const ScopePtr& stop) {
      while (!sleepOrDone(stop, std::chrono::milliseconds(20))) {
      }
    };
    o.links.runSerial = [this, untilStopped](const std::string&, int, sensormesh::Model&,
                                             sensormesh::FrameCallback, ScopePtr stop) {
      ++serialRuns;
      untilStopped(stop);
    };
    o.links.runBLE = [this, untilStopped](const MeshPeer&, sensormesh::Model&, sensormesh::FrameCallback,
                                          ScopePtr stop) {
      ++bleRuns;
      untilStopped(stop);
    };
    o.links.scanBLE = [this](std::chrono::nanoseconds) -> Result<std::vector<MeshPeer>> {
      std::unique_lock lock(scanMu);
      // Counted before the wait, so scansSoFar already includes a scan that is being held.
      ++bleScans;
      scanCv.notify_all();
      // The condition is checked again at each wake-up, so neither the notification just above nor
      // a spurious one ends the hold.
      scanCv.wait(lock, [&] { return !holdScan; });
      return scanResult;
    };
    o.dialogs.error = [this](QWidget*, const std::string& text) { errors.push_back(text); };
    o.dialogs.info = [this](QWidget*, const std::string& title, const std::string& text) {
      infos.emplace_back(title, text);
    };
  }

  void SetUp() override {
    MeshFixture::SetUp();
    if (HasFatalFailure()) return;
    ensureMeshModel(*ui);
  }

  // The held scan is released first, since the wait for bleScanning would otherwise run out with
  // the scan still blocked. settle then handles what the scan sent to the GUI while the window
  // still exists, and the base tears down last. ui may be null when SetUp failed early.
  void TearDown() override {
    releaseScan();
    if (ui) eventually([&] { return !ui->mesh->bleScanning.load(); });
    settle();
    MeshFixture::TearDown();
  }

  // The shell on the mesh tab; the connect loop only with loop set.
  void openMeshTab(bool loop = false) {
    if (!loop) ui->mesh->connecting = true;  // startMeshConnect then starts nothing
    signedIn("proxy");
    showWindow();
    ui->showTab("mesh");
    settle();
  }

  void refresh() {
    refreshMeshGateway(*ui);
    settle();
  }

  sensormesh::Model& model() { return *ui->mesh->model.load(); }
  // Goes straight to the model, past meshOnFrame, so the handler's console lines and queue items
  // do not arise.
  void ingest(const Bytes& payload) { model().Ingest(frame(payload)); }

  host* gatewayHost() const { return ui->meshGatewayHost.data(); }
  QWidget* card() const { return win->findChild<QWidget*>(QStringLiteral("meshGatewayCard")); }
  QString cardState() const { return card() ? card()->property("state").toString() : QString(); }
  QString title() const {
    auto* l = win->findChild<QLabel*>(QStringLiteral("meshGatewayTitle"));
    // A missing widget gives a marker text, so a failed comparison says what was absent instead of
    // crashing.
    return l ? l->text() : QStringLiteral("<no title>");
  }
  // The subtitle's lines joined by "\n".
  QString subtitle() const {
    QWidget* s = win->findChild<QWidget*>(QStringLiteral("meshGatewaySubtitle"));
    if (!s) return QStringLiteral("<no subtitle>");
    QStringList lines;
    for (QLabel* l : s->findChildren<QLabel*>()) lines << l->text();
    return lines.join(QLatin1Char('\n'));
  }
  QWidget* action() const { return win->findChild<QWidget*>(QStringLiteral("meshGatewayAction")); }
  QString actionLabel() const {
    QWidget* a = action();
    auto* l = a ? a->findChild<QLabel*>(QStringLiteral("actionLabel")) : nullptr;
    return l ? l->text() : QStringLiteral("<no action>");
  }
  QString actionKind() const { return action() ? action()->property("kind").toString() : QString(); }
  void clickAction() {
    QWidget* a = action();
    // A fatal check here leaves only this helper; the calling test carries on with its next line.
    ASSERT_NE(a, nullptr);
    QTest::mouseClick(a, Qt::LeftButton, {}, QPoint(a->width() / 2, a->height() / 2));
    settle();
  }
  template <typename T = QAbstractButton>
  T* button(const char* name) const {
    return win->findChild<T*>(QString::fromLatin1(name));
  }
  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
    settle();
  }

  QDialog* picker() const { return win->findChild<QDialog*>(QStringLiteral("meshBlePicker")); }
  int pickers() const { return win->findChildren<QDialog*>(QStringLiteral("meshBlePicker")).size(); }
  // The picker's peer buttons, top to bottom.
  std::vector<QAbstractButton*> pickerPeers() const {
    std::vector<QAbstractButton*> out;
    if (QDialog* d = picker()) {
      for (QAbstractButton* b : d->findChildren<QAbstractButton*>(QStringLiteral("meshPickerPeer"))) out.push_back(b);
      // findChildren follows the object tree and not the screen, so the buttons are sorted by y.
      // That position is relative to the parent widget, so the order holds for buttons that share
      // a parent.
      std::sort(out.begin(), out.end(), [](QAbstractButton* a, QAbstractButton* b) { return a->y() < b->y(); });
    }
    return out;
  }

  int scansSoFar() {
    std::lock_guard lock(scanMu);
    return bleScans;
  }
  void releaseScan() {
    {
      std::lock_guard lock(scanMu);
      // Changed under the mutex so that a scan between its check and its wait cannot miss the
      // wake-up. Calling this again is harmless, as TearDown does.
      holdScan = false;
    }
    scanCv.notify_all();
  }
  // Until the scan ran and its outcome reached the screen.
  bool scanShown() {
    return eventually([&] {
      // Settling inside the poll lets the scan's outcome reach the GUI thread while the test
      // waits. Errors or infos left from an earlier scan would satisfy the condition too, so clear
      // them before waiting for a second one.
      settle();
      return !ui->mesh->bleScanning.load() && (picker() || !errors.empty() || !infos.empty());
    });
  }

  // Saves the gateway panel alone.
  void shotPanel(const QString& name) {
    settle();
    QWidget* p = win->findChild<QWidget*>(QStringLiteral("meshGatewayPanel"));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->grab().save(artifactPath(name))) << name.toStdString();
  }
};

}  // namespace quibo::gui::testing
