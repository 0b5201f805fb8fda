#include "quibo-gui/shell/hosts.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"

namespace quibo::gui {

host::host(QWidget* parent) : QWidget(parent) {
  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
}

void host::setContent(QWidget* w) {
  if (w == content_) return;
  // A rebuild keeps the keyboard focus on the widget of the same name in the new content, so
  // a card or tab used from the keyboard does not lose the focus to whatever comes next.
  QString focusedName;
  if (QWidget* f = QApplication::focusWidget(); f && content_ && content_->isAncestorOf(f)) {
    focusedName = f->objectName();
  }
  if (content_) {
    layout()->removeWidget(content_);
    content_->hide();
    content_->deleteLater();
  }
  content_ = w;
  if (content_) {
    static_cast<QGridLayout*>(layout())->addWidget(content_, 0, 0);
    // In a host that is not shown yet the content shows with it. Shown now, it would lay out
    // and polish the content here, and again wherever the host is moved before the window shows.
    if (isVisible()) content_->show();
    if (!focusedName.isEmpty()) {
      QWidget* same = content_->objectName() == focusedName
                          ? content_
                          : content_->findChild<QWidget*>(focusedName);
      if (same && same->focusPolicy() != Qt::NoFocus) same->setFocus(Qt::TabFocusReason);
    }
  }
  updateGeometry();
}

host* newHost(const char* objectName, QWidget* content) {
  auto* h = new host;
  h->setObjectName(QString::fromLatin1(objectName));
  if (content) h->setContent(content);
  return h;
}

QWidget* rowOf(float gap, std::initializer_list<QWidget*> widgets) {
  auto* w = new QWidget;
  auto* line = new hCenterLayout(gap);
  w->setLayout(line);
  for (QWidget* c : widgets) line->addWidget(c);
  return w;
}

QWidget* columnOf(float gap, std::initializer_list<QWidget*> widgets) {
  auto* w = new QWidget;
  auto* box = new tightVBox(gap);
  w->setLayout(box);
  for (QWidget* c : widgets) box->addWidget(c);
  return w;
}

QWidget* spreadOf(QWidget* left, QWidget* right) {
  auto* w = new QWidget;
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(0);
  h->addWidget(left, 0, Qt::AlignVCenter);
  h->addStretch(1);
  h->addWidget(right, 0, Qt::AlignVCenter);
  return w;
}

QWidget* stackOf(std::initializer_list<QWidget*> widgets) {
  auto* w = new QWidget;
  auto* grid = new QGridLayout(w);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  for (QWidget* c : widgets) grid->addWidget(c, 0, 0);
  return w;
}

QWidget* rectOf(const QColor& colour) { return roundedRect(colour, colTransparent.q(), 0, 0); }

QWidget* padded(QWidget* child, int top, int bottom, int left, int right) {
  auto* w = new QWidget;
  auto* box = new QVBoxLayout(w);
  box->setContentsMargins(left, top, right, bottom);
  box->setSpacing(0);
  box->addWidget(child);
  return w;
}

QWidget* borderBox(QWidget* top, QWidget* bottom, QWidget* left, QWidget* right, QWidget* centre) {
  auto* w = new QWidget;
  auto* grid = new QGridLayout(w);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  if (top) grid->addWidget(top, 0, 0, 1, 3);
  if (left) grid->addWidget(left, 1, 0);
  if (centre) grid->addWidget(centre, 1, 1);
  if (right) grid->addWidget(right, 1, 2);
  if (bottom) grid->addWidget(bottom, 2, 0, 1, 3);
  grid->setRowStretch(1, 1);
  grid->setColumnStretch(1, 1);
  return w;
}

QWidget* vScroll(QWidget* content) {
  auto* s = new QScrollArea;
  s->setFrameShape(QFrame::NoFrame);
  s->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  s->setWidgetResizable(true);
  s->setWidget(content);
  s->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  return s;
}

}  // namespace quibo::gui
