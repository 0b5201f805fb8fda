#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "quibo-gui/account/widgets.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

// Room kept free between a pop-up and the edges of the screen.
constexpr int kScreenMargin = 8;

}  // namespace

QWidget* popupList(QWidget* rows) {
  auto* scroll = static_cast<QScrollArea*>(vScroll(rows));
  scroll->setObjectName(QStringLiteral("popupScroll"));
  scroll->setFocusPolicy(Qt::StrongFocus);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  return scroll;
}

void showPopup(Ui& ui, QWidget* content, const QPoint& pos, const char* objectName) {
  hidePopup(ui);
  // A Qt::Popup closes itself on a click outside it, as a menu does.
  auto* popup = new QWidget(ui.win, Qt::Popup | Qt::FramelessWindowHint);
  popup->setObjectName(QString::fromLatin1(objectName));
  popup->setAttribute(Qt::WA_DeleteOnClose);
  popup->setAttribute(Qt::WA_TranslucentBackground);
  auto* v = new QVBoxLayout(popup);
  v->setContentsMargins(0, 0, 0, 0);
  v->addWidget(content);

  QPoint at = ui.win ? ui.win->mapToGlobal(pos) : pos;
  QScreen* screen = ui.win ? ui.win->screen() : QGuiApplication::primaryScreen();
  const QRect room = screen ? screen->availableGeometry().adjusted(kScreenMargin, kScreenMargin,
                                                                   -kScreenMargin, -kScreenMargin)
                            : QRect();
  // A long list scrolls inside the screen rather than running off its foot.
  auto* scroll = content->findChild<QScrollArea*>(QStringLiteral("popupScroll"));
  if (scroll && scroll->widget() && room.isValid()) {
    const int listH = scroll->widget()->sizeHint().height();
    const int chrome = std::max(0, content->sizeHint().height() - scroll->sizeHint().height());
    const int below = room.bottom() - at.y() + 1 - chrome;
    const int whole = room.height() - chrome;
    int h = std::min(listH, std::max(below, 0));
    if (h < listH && below < whole) {
      // Too little room below: move up as far as the list needs, never above the screen.
      h = std::min(listH, whole);
      at.setY(std::max(room.top(), room.bottom() + 1 - h - chrome));
    }
    scroll->setFixedHeight(std::max(h, 1));
  }
  popup->adjustSize();
  if (room.isValid()) {
    at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() + 1 - popup->width())));
    at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() + 1 - popup->height())));
  }
  popup->move(at);
  ui.activePopup = popup;
  popup->show();
  if (scroll) scroll->setFocus(Qt::PopupFocusReason);
}

void hidePopup(Ui& ui) {
  if (ui.activePopup) ui.activePopup->close();
  ui.activePopup = nullptr;
}

}  // namespace quibo::gui
