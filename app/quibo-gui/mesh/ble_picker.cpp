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

#include "quibo-gui/guidrop.h"
#include "quibo-gui/mesh/gateway.h"
#include "quibo-gui/ui.h"

namespace quibo::gui {
namespace {

const char kNoGatewayText[] =
    "No MeshCore gateway is advertising over Bluetooth.\nMake sure the gateway is powered and in range.";

QWidget* dialogParent(Ui& ui) { return ui.win; }

void showScanOutcome(Ui& ui, const Result<std::vector<MeshPeer>>& found) {
  refreshMeshGatewayNow(ui);
  const DialogPresenter& d = ui.mesh->opts.dialogs;
  if (!found) {
    if (d.error) d.error(dialogParent(ui), "Bluetooth scan failed: " + found.error().Message());
  } else if (!found->empty()) {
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
  if (ms->bleScanning.exchange(true)) return;  // one scan at a time
  ms->started.store(true);
  refreshMeshGateway(ui);
  QThread* t = QThread::create([ms]() mutable {
    const MeshLinks& links = ms->opts.links;
    Result<std::vector<MeshPeer>> found =
        links.scanBLE ? links.scanBLE(links.bleScanFor) : Error::New("Bluetooth is not available in this build");
    ms->bleScanning.store(false);
    ms->poster.post([found = std::move(found)](Ui& u) { showScanOutcome(u, found); });
    dropOnGuiThread(std::move(ms));
  });
  t->setObjectName(QStringLiteral("meshBLEScan"));
  QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
  t->start();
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
