#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>
#include <functional>
#include <initializer_list>

class QLabel;
class QUrl;

namespace quibo::gui {

// A clickable wrapper with pointer hooks around one content widget, which fills it; its
// minimum size is the content's. While the pointer is over it, the pointer is a pointing hand.
// One with a tap callback (newTappable) is in the tab order: while it has the keyboard focus
// a ring in the theme's accent is drawn over it, and Return, Enter or Space tap it.
class tappable : public QWidget {
 public:
  explicit tappable(QWidget* content, QWidget* parent = nullptr);

  QWidget* content() const { return content_; }
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

  std::function<void()> onTap;                // press and release on the widget
  std::function<void(bool)> onPointerOver;    // true on enter, false on leave
  std::function<void()> onPress;              // a mouse button goes down
  std::function<void()> onRelease;            // the button goes up, or the pointer leaves

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  bool event(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  void pointerLeft();

  QWidget* content_;
  QWidget* ring_ = nullptr;  // the focus ring, over the content while focused
  bool over_ = false;
  bool pressed_ = false;
};

tappable* newTappable(QWidget* content, std::function<void()> onTap);

// Text builders. Every text is shown as plain text, never as markup.
QLabel* txt(const QString& s, const QColor& colour, bool bold, double size);
QLabel* monoTxt(const QString& s, const QColor& colour, double size);
// The fonts txt and monoTxt give a label, for widgets that paint their own text.
QFont textFont(bool bold, double size);
QFont monoFont(double size);
QLabel* eyebrow(const QString& s, const QColor& colour);
QWidget* wrappedText(const QString& s, const QColor& colour, Qt::Alignment align, double width);
QWidget* wrappedLeft2(const QString& s, const QColor& colour, double width);
QWidget* wrappedTitle(const QString& s, const QColor& colour, double width);

// Shapes and boxes.
QWidget* roundedRect(const QColor& fill, const QColor& stroke, double radius, double strokeWidth);
QWidget* hbar(const QColor& colour, int height);
QWidget* hairline();
QWidget* vbar(const QColor& colour, int width);
QWidget* dot(const QColor& colour, int diameter);
QWidget* dotWithRing(const QColor& colour, int diameter);
QWidget* quiboMark(int size);
QWidget* fixed(QWidget* object, int width, int height);
QWidget* fixW(QWidget* object, float width);
QWidget* iconRow(float gap, std::initializer_list<QWidget*> objects);

// Opens an absolute http(s) URL in the system's browser through `opener`; any other text is
// ignored. Returns whether the opener was asked.
bool openDocs(const QString& url,
              const std::function<bool(const QUrl&)>& opener = nullptr);

}  // namespace quibo::gui
