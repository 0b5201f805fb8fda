// The "Connection" switch between USB cable and Bluetooth: made once, kept across column
// rebuilds, set by the program without acting on it.
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <vector>

#include "quibo-gui/kit/icons.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/mesh/gateway.h"
#include "quibo-gui/mesh/keep.h"
#include "quibo-gui/shell/hosts.h"

namespace quibo::gui {
namespace {

// The label is also kept as a property, which is what the toggle handler and setTransportSelected
// compare with kTransportUSB and kTransportBLE.
QRadioButton* option(const char* label, const char* name, QWidget* parent) {
  auto* b = new QRadioButton(QString::fromUtf8(label), parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setProperty("label", QString::fromUtf8(label));
  QPalette pal = b->palette();
  pal.setColor(QPalette::WindowText, colT1.q());
  b->setPalette(pal);
  return b;
}

// Null when there is no switch yet, which setTransportSelected takes as nothing to do.
QButtonGroup* groupOf(const QWidget* sel) { return sel ? sel->findChild<QButtonGroup*>() : nullptr; }

QWidget* newTransportSel(Ui& ui) {
  auto* sel = new QWidget;
  sel->setObjectName(QStringLiteral("meshTransportSel"));
  auto* row = new QHBoxLayout(sel);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(18);
  // A child of the switch, so that groupOf can find it and it is deleted along with the switch.
  auto* group = new QButtonGroup(sel);
  group->setExclusive(true);  // one option stays chosen
  // A build without Bluetooth (no scan to pick a gateway with) offers the cable alone.
  const bool ble = static_cast<bool>(ui.mesh->opts.links.scanBLE);
  std::vector<QRadioButton*> options{option(kTransportUSB, "meshTransportUSB", sel)};
  if (ble) options.push_back(option(kTransportBLE, "meshTransportBLE", sel));
  for (QRadioButton* b : options) {
    group->addButton(b);
    row->addWidget(b);
  }
  if (!ble) {
    QLabel* none = txt(QStringLiteral("Bluetooth is not available in this build."), colT3.q(), false, 12);
    none->setObjectName(QStringLiteral("meshTransportNoBLE"));
    row->addWidget(none);
  }
  row->addStretch(1);
  // The theme's default indicator is near black on the dark surface.
  sel->setStyleSheet(QStringLiteral("QRadioButton { spacing: 8px; }"
                                    "QRadioButton::indicator { width: 12px; height: 12px; border-radius: 7px;"
                                    " border: 1px solid %1; background: %2; }"
                                    "QRadioButton::indicator:checked { border: 1px solid %3; background: %3; }")
                         .arg(colourText(colT3.q()), colourText(colInput.q()), colourText(colOlive.q())));
  // The handler keeps this pointer for the life of the switch, so the Ui must outlive it.
  Ui* u = &ui;
  QObject::connect(group, &QButtonGroup::buttonToggled, sel, [u](QAbstractButton* b, bool on) {
    // Changing the choice toggles two buttons, one off and one on. Acting on the one turned on
    // gives a single call per change.
    if (on) onMeshTransportChange(*u, b->property("label").toString().toStdString());
  });
  return sel;
}

}  // namespace

std::string activeTransportLabel(const Ui& ui) {
  return ui.mesh->bleSelected.load() ? kTransportBLE : kTransportUSB;
}

// Shows label as chosen without switching the transport. A label that no button carries, such as
// Bluetooth in a build that offers the cable alone, leaves the choice as it is.
void setTransportSelected(Ui& ui, const std::string& label) {
  MeshState& m = *ui.mesh;
  QButtonGroup* group = groupOf(ui.meshTransportSel);
  if (!group) return;
  for (QAbstractButton* b : group->buttons()) {
    if (b->property("label").toString().toStdString() != label || b->isChecked()) continue;
    // setChecked emits buttonToggled before it returns, so the flag has to be set around exactly
    // this call; left set, it would make onMeshTransportChange ignore the user's own clicks.
    m.meshTransportSyncing = true;
    b->setChecked(true);  // the change handler runs now, and ignores it
    m.meshTransportSyncing = false;
  }
}

void syncTransportSwitch(Ui& ui) { setTransportSelected(ui, activeTransportLabel(ui)); }

// Reached when a button is turned on, by the user or by setTransportSelected. It switches only
// when the label differs from bleSelected, so choosing the transport already in use does nothing.
void onMeshTransportChange(Ui& ui, const std::string& label) {
  MeshState& m = *ui.mesh;
  if (m.meshTransportSyncing) return;
  const bool wantBLE = label == kTransportBLE;
  if (wantBLE == m.bleSelected.load()) return;
  if (wantBLE) {
    selectBLETransport(ui);
  } else {
    selectUSBTransport(ui);
  }
}

QWidget* meshTransportSwitchRow(Ui& ui) {
  // Built on the first call and reused by later ones. The sync that follows is needed each time,
  // as bleSelected may have changed since the row was last shown.
  if (!ui.meshTransportSel) ui.meshTransportSel = newTransportSel(ui);
  syncTransportSwitch(ui);
  QWidget* label = eyebrow(QStringLiteral("Connection"), colT3.q());
  QWidget* row = columnOf(4, {label, keptAlone(ui, ui.meshTransportSel)});
  row->setObjectName(QStringLiteral("meshTransportRow"));
  return row;
}

}  // namespace quibo::gui
