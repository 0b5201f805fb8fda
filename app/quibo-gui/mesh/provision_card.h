#pragma once

// The radio provisioning card: a prompt until the gateway's radio has reported its own record,
// then the form that edits and applies its LoRa parameters and the poll interval.

#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "quibo-gui/mesh/radio_rules.h"
#include "sensormesh/codec.h"

class QStackedLayout;

namespace quibo::gui {

class Ui;

struct meshProvisionConfig {
  // The radio's own record; none before it reported one (or while no model exists).
  std::function<std::optional<sensormesh::SelfInfo>()> live;
  // Whether the gateway link is up: commands are posted only then.
  std::function<bool()> connected;
  // One non-blocking post on the link's outbound queue; false when it is full.
  std::function<bool(Bytes)> send;
  std::function<void(int)> setPollSeconds;
  // Runs fn after d on the GUI thread unless ctx is gone first.
  std::function<void(QObject* ctx, std::chrono::milliseconds d, std::function<void()> fn)> later;
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds appliedFor{2200};
};

// The program's wiring: the window's node model, meshConnState, the link's queue and poll
// interval, QTimer single-shots.
meshProvisionConfig NewMeshProvisionConfig(Ui& ui);

class meshProvisionWidget : public QWidget {
 public:
  explicit meshProvisionWidget(meshProvisionConfig cfg, QWidget* parent = nullptr);
  // Shows the prompt or the form the live record calls for; a form is rebuilt when the radio
  // reports a record other than the one it was built from.
  void sync();
  // "prompt", "form", or empty before the first sync.
  const std::string& shown() const { return shown_; }

 private:
  meshProvisionConfig cfg_;
  QStackedLayout* body_;
  std::string shown_;
  sensormesh::SelfInfo builtFrom_;
  QWidget* form_ = nullptr;
};

meshProvisionWidget* newMeshProvisionWidget(meshProvisionConfig cfg);

// The card frame around any content.
QWidget* meshProvisionCard(QWidget* content);
QWidget* meshProvisionPrompt();
// The form for one radio record.
QWidget* buildProvisionForm(const meshProvisionConfig& cfg, const sensormesh::SelfInfo& si);
// Brings a built form's apply button up to date with the link's state.
void provisionFormConnected(QWidget* form, bool connected);

}  // namespace quibo::gui
