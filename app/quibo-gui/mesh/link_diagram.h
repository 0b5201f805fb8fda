#pragma once

// The "Mesh link" card: Sensors, Gateway and Cloud joined by two lines, each styled by how far
// the data gets, and a caption. Made once; a refresh repaints it in place. GUI thread only.

#include <QString>
#include <QWidget>

#include "quibo-gui/mesh/link_rows.h"

namespace quibo::gui {

class Ui;

// The painted diagram (eyebrow, path row, caption) inside the card.
class meshLinkDiagram : public QWidget {
  Q_OBJECT

 public:
  meshLinkDiagram();
  // Repaints only when something changed.
  void setView(const meshLinkRow& row, const meshLinkCaption& caption);
  const meshLinkRow& row() const { return row_; }
  const meshLinkCaption& caption() const { return caption_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  meshLinkRow row_;
  meshLinkCaption caption_;
};

// The card's current values from the gateway state, the model and the cloud flag.
meshLinkRow meshLinkRowNow(Ui& ui, meshLinkCaption* caption);
// The host with the card, made on the first call, in a kept box for the column being built.
QWidget* meshLinkPanel(Ui& ui);
// Brings the card up to date in place.
void refreshMeshLink(Ui& ui);

}  // namespace quibo::gui
