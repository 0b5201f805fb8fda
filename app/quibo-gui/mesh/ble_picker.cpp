// The Bluetooth scan behind the transport switch and the card's "Bluetooth" and "Scan" buttons,
// and the picker that makes one of the gateways heard the Bluetooth peer. A picked peer is taken
// as the gateway as it is: the radio's protocol gives no identity to check it against.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QMainWindow>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>

#include "quibo-gui/kit/guidrop.h"
#include "quibo-gui/mesh/gateway.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

const char kNoGatewayText[] =
    "No MeshCore gateway is advertising over Bluetooth.\nMake sure the gateway is powered and in range.";

QWidget* dialogParent(Ui& ui) { return ui.win; }

// A failure goes into the card, and only for a scan the user asked for: a switch to Bluetooth on
// a machine without an adapter says nothing beyond the card's "Select a gateway" and its button.
void showScanOutcome(Ui& ui, const Result<std::vector<MeshPeer>>& found, bool asked) {
  const DialogPresenter& d = ui.mesh->opts.dialogs;
  if (!found && asked) ui.mesh->bleScanError = "Bluetooth scan failed: " + found.error().Message();
  refreshMeshGatewayNow(ui);
  if (!found) return;
  if (!found->empty()) {
    showBLEPicker(ui, *found);
  } else if (d.info) {
    d.info(dialogParent(ui), "No gateway found", kNoGatewayText);
  }
}

}  // namespace

void meshScanBLE(Ui& ui) {
  std::shared_ptr<MeshState> ms = ui.mesh;
  if (QThread::currentThread() != ui.thread()) {
    ms->poster.post([](Ui& u) { meshScanBLE(u); });
    return;
  }
  const bool asked = ms->bleScanAsked;
  ms->bleScanAsked = false;
  if (ms->bleScanning.exchange(true)) return;  // one scan at a time
  ms->started.store(true);
  ms->bleScanError.clear();
  refreshMeshGateway(ui);
  QThread* t = QThread::create([ms, asked]() mutable {
    const MeshLinks& links = ms->opts.links;
    Result<std::vector<MeshPeer>> found =
        links.scanBLE ? links.scanBLE(links.bleScanFor) : Error::New("Bluetooth is not available in this build");
    ms->bleScanning.store(false);
    ms->poster.post([found = std::move(found), asked](Ui& u) { showScanOutcome(u, found, asked); });
    dropOnGuiThread(std::move(ms));
  });
  t->setObjectName(QStringLiteral("meshBLEScan"));
  QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
  t->start();
}

void meshScanBLEAsked(Ui& ui) {
  if (QThread::currentThread() != ui.thread()) {
    ui.mesh->poster.post([](Ui& u) { meshScanBLEAsked(u); });
    return;
  }
  if (!ui.mesh->bleScanning.load()) ui.mesh->bleScanAsked = true;
  meshScanBLE(ui);
}

QString meshPickerText(const MeshPeer& peer) {
  QString label = QString::fromStdString(meshPeerLabel(peer));
  label.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return QStringLiteral("%1   ·   %2 dBm").arg(label).arg(peer.RSSI);
}

void pickBLEPeer(Ui& ui, const MeshPeer& peer) {
  MeshState& m = *ui.mesh;
  m.blePeer.store(std::make_shared<const MeshPeer>(peer));
  m.bleSelected.store(true);
  m.paused.store(false);
  m.lastScan.store(nullptr);
  m.bleScanError.clear();
  refreshMeshGateway(ui);
}

void showBLEPicker(Ui& ui, std::vector<MeshPeer> peers) {
  std::stable_sort(peers.begin(), peers.end(), [](const MeshPeer& a, const MeshPeer& b) { return a.RSSI > b.RSSI; });
  QWidget* parent = dialogParent(ui);
  // A newer scan's list replaces an older one still open.
  if (parent) {
    for (QDialog* old : parent->findChildren<QDialog*>(QStringLiteral("meshBlePicker"), Qt::FindDirectChildrenOnly)) {
      old->close();
    }
  }
  auto* dlg = new QDialog(parent);
  dlg->setObjectName(QStringLiteral("meshBlePicker"));
  dlg->setWindowTitle(QStringLiteral("Connect over Bluetooth"));
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setModal(false);
  auto* v = new QVBoxLayout(dlg);
  Ui* u = &ui;
  for (const MeshPeer& p : peers) {
    auto* b = new QPushButton(meshPickerText(p), dlg);
    b->setObjectName(QStringLiteral("meshPickerPeer"));
    b->setProperty("peerId", QString::fromStdString(p.ID));
    b->setStyleSheet(QStringLiteral("text-align: left;"));
    b->setAutoDefault(false);
    QObject::connect(b, &QPushButton::clicked, dlg, [u, dlg, copy = p] {
      pickBLEPeer(*u, copy);
      dlg->close();
    });
    v->addWidget(b);
  }
  auto* box = new QDialogButtonBox(QDialogButtonBox::Cancel, dlg);
  box->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("meshPickerCancel"));
  QObject::connect(box, &QDialogButtonBox::rejected, dlg, &QDialog::close);
  v->addWidget(box);
  dlg->show();
}

}  // namespace quibo::gui
