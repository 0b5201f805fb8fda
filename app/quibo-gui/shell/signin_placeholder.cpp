/*
 * Builds the signed-out screen as a widget without a parent, which the caller must place: a line
 * of text centred over a button. A click empties the role in the shared window state and then
 * renders, and render() picks the next screen from that state, so the role has to be cleared
 * first.
 */
#include "quibo-gui/shell/signin_placeholder.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {

QWidget* signInPlaceholder(Ui& ui) {
  auto* screen = new QWidget;
  screen->setObjectName(QStringLiteral("signInPlaceholder"));
  QLabel* line = txt(QString::fromUtf8(kSignInPlaceholderText), colT2.q(), false, 13);
  line->setObjectName(QStringLiteral("signInPlaceholderLine"));
  line->setAlignment(Qt::AlignCenter);

  auto* change = new QPushButton(QStringLiteral("Change role"));
  change->setObjectName(QStringLiteral("changeRoleButton"));
  change->setCursor(Qt::PointingHandCursor);
  change->setFocusPolicy(Qt::StrongFocus);
  Ui* u = &ui;
  // The button is the connection's context, so the handler ends with it; ui is held by pointer and
  // must outlive the button.
  QObject::connect(change, &QPushButton::clicked, change, [u] {
    // Back to the role screen; the stored role is replaced only by its Continue.
    u->role.clear();
    u->render();
  });

  auto* v = new QVBoxLayout(screen);
  v->setContentsMargins(24, 24, 24, 24);
  v->setSpacing(14);
  v->addStretch(1);
  v->addWidget(line, 0, Qt::AlignHCenter);
  v->addWidget(change, 0, Qt::AlignHCenter);
  v->addStretch(1);
  // The screen is not shown yet at this point, so taking focus waits for the event loop; if the
  // button is deleted first, the call is dropped.
  QTimer::singleShot(0, change, [change] {
    if (change->isVisible()) change->setFocus(Qt::OtherFocusReason);
  });
  return screen;
}

}  // namespace quibo::gui
