// The screens' action buttons and the card a panel's content sits in.
#include "quibo-gui/shell/buttons.h"

#include <QGridLayout>
#include <QLabel>
#include <utility>

#include "quibo-gui/kit/icons.h"
#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/shell/hosts.h"

namespace quibo::gui {
namespace {

const QColor kDangerBorder(0x7a, 0x36, 0x36);

// Builds the look shared by live and blocked buttons, so both get the same size and padding. An
// icon name other than "play" or "stop" adds no widget, which leaves the label alone in the row.
QWidget* buttonFace(const QString& label, const QColor& ink, const QColor& fill,
                    const QColor& border, const std::string& icon) {
  auto* row = new QWidget;
  auto* line = new hCenterLayout(8);
  row->setLayout(line);
  if (icon == "play") {
    line->addWidget(playTri(ink, 11));
  } else if (icon == "stop") {
    line->addWidget(fixed(roundedRect(ink, ink, 2, 0), 10, 10));
  }
  QLabel* text = txt(label, ink, true, 14);
  text->setObjectName(QStringLiteral("actionLabel"));
  line->addWidget(text);
  return stackOf({roundedRect(fill, border, 7, 1), padded(centredCell(row), 12, 12, 22, 22)});
}

}  // namespace

QWidget* centredCell(QWidget* w) {
  auto* cell = new QWidget;
  auto* grid = new QGridLayout(cell);
  // With zero margins and a centring alignment, w keeps its own size while the cell takes the
  // spare room; without the alignment the grid would stretch w.
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(w, 0, 0, Qt::AlignCenter);
  return cell;
}

QWidget* actionBtn(const QString& label, const std::string& kind, const std::string& icon,
                   std::function<void()> onTap) {
  // These are the plain colours, so a kind not matched below falls back to them.
  QColor fill = colSurface2.q(), border = colLine2.q(), ink = colT1.q();
  if (kind == "hi") {
    fill = colOlive.q();
    border = colOlive.q();
    ink = colDarkInk.q();
  } else if (kind == "danger") {
    fill = colTransparent.q();
    border = kDangerBorder;
    ink = colDanger.q();
  }
  tappable* t = newTappable(buttonFace(label, ink, fill, border, icon), std::move(onTap));
  // The kind is stored as passed, known or not; blocked faces carry "blocked" under the same
  // property.
  t->setProperty("kind", QString::fromStdString(kind));
  return t;
}

// Returns the bare face without the tappable wrapper, so no callback is attached.
QWidget* actionBtnBlocked(const QString& label, const std::string& icon) {
  QWidget* face = buttonFace(label, colT4.q(), colSurface2.q(), colLine2.q(), icon);
  face->setProperty("kind", QStringLiteral("blocked"));
  return face;
}

QWidget* cardBody(QWidget* content) {
  return stackOf({roundedRect(colSurface.q(), colLine.q(), 10, 1), padded(content, 15, 15, 17, 17)});
}

}  // namespace quibo::gui
