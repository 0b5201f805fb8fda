#pragma once

// A one-line entry for an address that may carry a pass phrase (rtsp://user:pass@host/path):
// while it has the focus it holds the text as typed, otherwise the pass phrase shows as dots.

#include <QLineEdit>
#include <QString>
#include <functional>

namespace quibo::gui {

class secretURLEntry : public QLineEdit {
 public:
  explicit secretURLEntry(const QString& text, QWidget* parent = nullptr);

  // The text as typed, pass phrase included.
  const QString& plainText() const { return plain_; }
  // The user changed the text (as typed).
  std::function<void(const QString&)> onPlainEdited;

 protected:
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  QString plain_;
};

// The address with its pass phrase shown as dots; the address itself when it carries none.
QString maskedURL(const QString& url);

}  // namespace quibo::gui
