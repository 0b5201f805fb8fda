#include "quibo-gui/relay/secret_entry.h"

#include "quibo-gui/relay/relay.h"

namespace quibo::gui {

QString maskedURL(const QString& url) {
  const auto [pass, bare] = splitURLPassword(url.toStdString());
  if (pass.empty()) return url;
  return QString::fromStdString(joinURLPassword(bare, "••••"));
}

secretURLEntry::secretURLEntry(const QString& text, QWidget* parent)
    : QLineEdit(maskedURL(text), parent), plain_(text) {
  QObject::connect(this, &QLineEdit::textEdited, this, [this](const QString& t) {
    plain_ = t;
    if (onPlainEdited) onPlainEdited(t);
  });
}

void secretURLEntry::focusInEvent(QFocusEvent* e) {
  if (text() != plain_) setText(plain_);
  QLineEdit::focusInEvent(e);
}

void secretURLEntry::focusOutEvent(QFocusEvent* e) {
  QLineEdit::focusOutEvent(e);  // editingFinished first, on the text as typed
  const QString masked = maskedURL(plain_);
  if (text() != masked) setText(masked);
}

}  // namespace quibo::gui
