#pragma once

// The mesh tab's gateway panel: the "Connection" switch between USB cable and Bluetooth, the
// gateway card with its notice or SELF GPS strip, the refresh that keeps them current, and the
// Bluetooth scan with its peer picker. All on the GUI thread unless marked.

#include <QColor>
#include <QString>
#include <string>
#include <vector>

#include "quibo-gui/mesh/mesh.h"

class QWidget;

namespace quibo::gui {

class Ui;

// Fills the shell's hooks for the gateway card, the transport switch and the Bluetooth picker;
// installMeshHooks calls it.
void installMeshGatewayHooks(Ui& ui);

// ---- the panel and its refresh ----
// The switch block over the card's host; the host and the switch are made once.
QWidget* meshGatewayPanel(Ui& ui);
// Any thread: posts one refresh of the switch, the card (when its signature changed) and the link
// diagram to the GUI thread; calls while one is queued add nothing.
void refreshMeshGateway(Ui& ui);
// The refresh itself, on the GUI thread.
void refreshMeshGatewayNow(Ui& ui);

// ---- the transport switch ----
inline constexpr char kTransportUSB[] = "USB cable";
inline constexpr char kTransportBLE[] = "Bluetooth";
QWidget* meshTransportSwitchRow(Ui& ui);
std::string activeTransportLabel(const Ui& ui);
// Selects the option without acting on it.
void setTransportSelected(Ui& ui, const std::string& label);
void syncTransportSwitch(Ui& ui);
// The switch's change handler: a choice other than the active transport switches to it.
void onMeshTransportChange(Ui& ui, const std::string& label);

// ---- the gateway card ----
// The card, with the failed scan's notice or the gateway's SELF GPS strip under it.
QWidget* meshGatewayBody(Ui& ui);
// What the card shows, as one text: equal texts give equal cards.
std::string gatewayBodySig(const Ui& ui);
// The card's button for a connection state.
QWidget* meshHeroAction(Ui& ui, const std::string& state);
// The subtitle's lines, wrapped by bytes at width / 7.4 (mono) or width / 6.6.
QWidget* meshWrapSub(const std::string& text, const QColor& colour, bool mono, double width);
int meshSubLineBytes(bool mono, double width);
// The halo's colour over the card face for a state.
QColor meshHalo(const std::string& state);
// The explanation of a failed USB scan under the card.
QWidget* meshScanNotice(const sensormesh::GatewayScan& scan, const std::string& message);
// A failed Bluetooth scan the user asked for, under the gateway card.
QWidget* meshBLEScanNotice(const std::string& message);
// The gateway's own fix under a connected card.
QWidget* gatewaySelfPositionStrip(const sensormesh::Node& self);

// ---- Bluetooth scan and picker ----
// Any thread: starts one scan unless one runs; its outcome is shown on the GUI thread.
void meshScanBLE(Ui& ui);
// The card's "Bluetooth" and "Scan" buttons: a scan the user asked for, whose failure the card
// shows.
void meshScanBLEAsked(Ui& ui);
// The "Connect over Bluetooth" dialog, strongest gateway first.
void showBLEPicker(Ui& ui, std::vector<MeshPeer> peers);
// A picker button's text: the peer label and the strength, "&" doubled so none is a mnemonic.
QString meshPickerText(const MeshPeer& peer);
// The picked gateway becomes the Bluetooth peer and the link resumes.
void pickBLEPeer(Ui& ui, const MeshPeer& peer);

}  // namespace quibo::gui
