#include "quibo-gui/sim/kit.h"

#include <QHBoxLayout>

#include "quibo-gui/hosts.h"
#include "quibo-gui/layouts.h"
#include "quibo-gui/palette.h"
#include "quibo-gui/widgets.h"

namespace quibo::gui::simkit {

QWidget* row(float gap, std::initializer_list<QWidget*> items) {
  auto* w = new QWidget;
  auto* line = new hCenterLayout(gap);
  w->setLayout(line);
  for (QWidget* c : items) line->addWidget(c);
  return w;
}

QWidget* column(float gap, std::initializer_list<QWidget*> items) {
  auto* w = new QWidget;
  auto* box = new tightVBox(gap);
  w->setLayout(box);
  for (QWidget* c : items) box->addWidget(c);
  return w;
}

QWidget* spread(QWidget* left, QWidget* right) {
  auto* w = new QWidget;
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(0);
  h->addWidget(left, 0, Qt::AlignVCenter);
  h->addStretch(1);
  h->addWidget(right, 0, Qt::AlignVCenter);
  return w;
}

QWidget* card(QWidget* content) {
  return stackOf({roundedRect(colSurface.q(), colLine.q(), 10, 1), padded(content, 11, 11, 13, 13)});
}

}  // namespace quibo::gui::simkit
