#include <QMainWindow>
#include <QVBoxLayout>

#include "quibo-gui/account/widgets.h"
#include "quibo-gui/ui.h"

namespace quibo::gui {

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
  popup->adjustSize();
  popup->move(ui.win ? ui.win->mapToGlobal(pos) : pos);
  ui.activePopup = popup;
  popup->show();
}

void hidePopup(Ui& ui) {
  if (ui.activePopup) ui.activePopup->close();
  ui.activePopup = nullptr;
}

}  // namespace quibo::gui
