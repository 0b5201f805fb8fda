#include "quibo-gui/kit/widgets.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFontMetricsF>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <cmath>
#include <utility>

#include "quibo-gui/kit/fontfaces.h"
#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/textwrap.h"
#include "quibo-gui/kit/theme.h"

namespace quibo::gui {
namespace {

// A widget drawn by a paint function over its whole rectangle.
class shape : public QWidget {
 public:
  using Painter = std::function<void(QPainter&, const QRectF&)>;
  shape(Painter paint, QSize hint) : paint_(std::move(paint)), hint_(hint) {
    setAttribute(Qt::WA_TranslucentBackground);
  }
  QSize sizeHint() const override { return hint_; }
  QSize minimumSizeHint() const override { return minimumSize(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paint_(p, QRectF(rect()));
  }

 private:
  Painter paint_;
  QSize hint_;
};

// A container whose one cell has exactly the given size; the object is placed at its top left.
class cell : public QWidget {
 public:
  cell(QWidget* object, QSize size) : size_(size) {
    setMinimumSize(size);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (object) {
      object->setParent(this);
      object->setGeometry(QRect(QPoint(0, 0), size));
    }
  }
  QSize sizeHint() const override { return size_; }

 private:
  QSize size_;
};

QWidget* withLayout(QLayout* layout, std::initializer_list<QWidget*> children) {
  auto* w = new QWidget;
  w->setLayout(layout);
  for (QWidget* c : children) layout->addWidget(c);
  return w;
}

QWidget* disc(const QColor& colour, int diameter) {
  auto* s = new shape(
      [colour](QPainter& p, const QRectF& r) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(r);
      },
      QSize(diameter, diameter));
  return s;
}

// Lines wrapped by the measured width of the font they are drawn in, so a proportional font
// neither clips a line nor leaves half of one empty.
QWidget* wrappedLines(const QString& text, const QColor& colour, Qt::Alignment align, bool bold,
                      double size, double width) {
  auto* box = new tightVBox(2);
  auto* inner = withLayout(box, {});
  const QFontMetricsF metrics(textFont(bold, size));
  for (const QString& line : wrapToWidth(text, metrics, width)) {
    QLabel* l = txt(line, colour, bold, size);
    l->setAlignment(align | Qt::AlignVCenter);
    box->addWidget(l);
  }
  return withLayout(new fixedWidth(static_cast<float>(width)), {inner});
}

}  // namespace

tappable::tappable(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  if (content_) {
    content_->setParent(this);
    content_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // No minimum size of its own: asked for lazily (minimumSizeHint), once the content is
    // polished, rather than measured unpolished here and again later.
  }
}

QSize tappable::minimumSizeHint() const {
  return content_ ? content_->minimumSizeHint().expandedTo(content_->minimumSize()) : QSize();
}

QSize tappable::sizeHint() const { return content_ ? content_->sizeHint() : QSize(); }

void tappable::resizeEvent(QResizeEvent*) {
  if (content_) content_->setGeometry(rect());
  if (ring_) ring_->setGeometry(rect());
}

void tappable::enterEvent(QEnterEvent*) {
  if (over_) return;
  over_ = true;
  if (onPointerOver) onPointerOver(true);
}

void tappable::leaveEvent(QEvent*) { pointerLeft(); }

void tappable::pointerLeft() {
  if (!over_) return;
  over_ = false;
  if (onPointerOver) onPointerOver(false);
  pressed_ = false;
  if (onRelease) onRelease();
}

void tappable::mousePressEvent(QMouseEvent* e) {
  pressed_ = true;
  enterEvent(nullptr);  // a press means the pointer is over it, even if no Enter came first
  if (onPress) onPress();
  e->accept();
}

// While a button is held Qt grabs the mouse and sends no Leave, so leaving is seen here.
void tappable::mouseMoveEvent(QMouseEvent* e) {
  if (pressed_ && !rect().contains(e->position().toPoint())) pointerLeft();
  e->accept();
}

void tappable::mouseReleaseEvent(QMouseEvent* e) {
  const bool wasPressed = std::exchange(pressed_, false);
  e->accept();
  if (!wasPressed) return;  // released after a drag-off, which already reported the release
  if (onRelease) onRelease();
  if (rect().contains(e->position().toPoint()) && onTap) onTap();
}

namespace {

bool activationKey(const QKeyEvent* e) {
  return e->modifiers() == Qt::NoModifier &&
         (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space);
}

// Two pixels of the primary text colour just inside the widget's edge, above its content: not
// the accent, which is the chosen card's border, so that the focus and the choice are told apart.
class focusRing : public QWidget {
 public:
  explicit focusRing(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setObjectName(QStringLiteral("focusRing"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(colT1.q(), 2));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7, 7);
  }
};

// Whether the user's last input was a key rather than a mouse button, seen application-wide.
class inputWatch : public QObject {
 public:
  bool keyboard = false;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::KeyPress) keyboard = true;
    if (e->type() == QEvent::MouseButtonPress) keyboard = false;
    return false;
  }
};

bool keyboardInUse() {
  static inputWatch* watch = [] {
    auto* w = new inputWatch;
    if (QCoreApplication* app = QCoreApplication::instance()) {
      w->setParent(app);
      app->installEventFilter(w);
    }
    return w;
  }();
  return watch->keyboard;
}

}  // namespace

bool tappable::event(QEvent* e) {
  // Return and Enter belong to the focused card, not to a window-wide default action.
  if (e->type() == QEvent::ShortcutOverride && onTap &&
      activationKey(static_cast<QKeyEvent*>(e))) {
    e->accept();
    return true;
  }
  return QWidget::event(e);
}

void tappable::keyPressEvent(QKeyEvent* e) {
  if (onTap && activationKey(e)) {
    e->accept();
    onTap();
    return;
  }
  QWidget::keyPressEvent(e);
}

void tappable::focusInEvent(QFocusEvent* e) {
  // Only keyboard use shows the ring: not the focus a window hands out when it opens, nor the
  // focus that moves on when a click rebuilds the widget that had it.
  if (!keyboardInUse()) {
    QWidget::focusInEvent(e);
    return;
  }
  if (!ring_) ring_ = new focusRing(this);
  ring_->setGeometry(rect());
  ring_->raise();
  ring_->show();
  QWidget::focusInEvent(e);
}

void tappable::focusOutEvent(QFocusEvent* e) {
  if (ring_) ring_->hide();
  QWidget::focusOutEvent(e);
}

tappable* newTappable(QWidget* content, std::function<void()> onTap) {
  auto* t = new tappable(content);
  t->onTap = std::move(onTap);
  // Reached by Tab, not focused by a click: the ring shows for keyboard use.
  if (t->onTap) {
    t->setFocusPolicy(Qt::TabFocus);
    keyboardInUse();  // starts watching the input
  }
  return t;
}

QLabel* txt(const QString& s, const QColor& colour, bool bold, double size) {
  auto* l = new QLabel;
  l->setTextFormat(Qt::PlainText);
  l->setText(s);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, colour);
  pal.setColor(QPalette::Text, colour);
  l->setPalette(pal);
  l->setFont(textFont(bold, size));
  return l;
}

QFont textFont(bool bold, double size) {
  QFont f = QApplication::font("QLabel");
  setUnitSize(f, size);
  f.setBold(bold);
  return f;
}

QFont monoFont(double size) {
  QFont f = textFont(false, size);
  f.setFamilies(monoFontFamilies());
  f.setStyleHint(QFont::TypeWriter);
  f.setFixedPitch(true);
  return f;
}

QLabel* monoTxt(const QString& s, const QColor& colour, double size) {
  QLabel* l = txt(s, colour, false, size);
  l->setFont(monoFont(size));
  return l;
}

QLabel* eyebrow(const QString& s, const QColor& colour) {
  return txt(s.toUpper(), colour, false, 10.5);
}

QWidget* wrappedText(const QString& s, const QColor& colour, Qt::Alignment align, double width) {
  return wrappedLines(s, colour, align, false, 11.5, width);
}

QWidget* wrappedLeft2(const QString& s, const QColor& colour, double width) {
  return wrappedText(s, colour, Qt::AlignLeading, width);
}

QWidget* wrappedTitle(const QString& s, const QColor& colour, double width) {
  return wrappedLines(s, colour, Qt::AlignLeading, true, 13, width);
}

QWidget* roundedRect(const QColor& fill, const QColor& stroke, double radius, double strokeWidth) {
  auto* s = new shape(
      [=](QPainter& p, const QRectF& r) {
        p.setBrush(fill);
        if (strokeWidth > 0) {
          p.setPen(QPen(stroke, strokeWidth));
        } else {
          p.setPen(Qt::NoPen);
        }
        const double inset = strokeWidth / 2;
        p.drawRoundedRect(r.adjusted(inset, inset, -inset, -inset), radius, radius);
      },
      QSize(0, 0));
  s->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  return s;
}

QWidget* hbar(const QColor& colour, int height) {
  auto* s = new shape([colour](QPainter& p, const QRectF& r) { p.fillRect(r, colour); },
                      QSize(0, height));
  s->setMinimumSize(0, height);
  s->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return s;
}

QWidget* hairline() { return hbar(colLine.q(), 1); }

QWidget* vbar(const QColor& colour, int width) {
  auto* s = new shape([colour](QPainter& p, const QRectF& r) { p.fillRect(r, colour); },
                      QSize(width, 0));
  s->setMinimumSize(width, 0);
  s->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  return s;
}

QWidget* dot(const QColor& colour, int diameter) {
  return fixed(disc(colour, diameter), diameter, diameter);
}

QWidget* dotWithRing(const QColor& colour, int diameter) {
  const int outer = diameter + 10;
  QColor halo = colour;
  halo.setAlpha(51);
  auto* s = new shape(
      [halo, colour, diameter](QPainter& p, const QRectF& r) {
        p.setPen(Qt::NoPen);
        p.setBrush(halo);
        p.drawEllipse(r);
        p.setBrush(colour);
        p.drawEllipse(QRectF(r.center().x() - diameter / 2.0, r.center().y() - diameter / 2.0,
                             diameter, diameter));
      },
      QSize(outer, outer));
  return fixed(s, outer, outer);
}

QWidget* quiboMark(int size) {
  auto* s = new shape(
      [size](QPainter& p, const QRectF& r) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(colOlive.q(), 2));
        p.drawEllipse(r.adjusted(1, 1, -1, -1));
        const double d = 0.34 * size;
        p.setPen(Qt::NoPen);
        p.setBrush(colOlive.q());
        p.drawEllipse(QRectF(r.center().x() - d / 2, r.center().y() - d / 2, d, d));
      },
      QSize(size, size));
  return fixed(s, size, size);
}

QWidget* fixed(QWidget* object, int width, int height) {
  return new cell(object, QSize(width, height));
}

QWidget* fixW(QWidget* object, float width) {
  return withLayout(new fixedWidth(width), {object});
}

QWidget* iconRow(float gap, std::initializer_list<QWidget*> objects) {
  return withLayout(new hCenterLayout(gap), objects);
}

bool openDocs(const QString& url, const std::function<bool(const QUrl&)>& opener) {
  const QUrl u(url.trimmed(), QUrl::StrictMode);
  if (!u.isValid() || u.host().isEmpty()) return false;
  const QString scheme = u.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
  if (opener)
    opener(u);
  else
    QDesktopServices::openUrl(u);
  return true;
}

}  // namespace quibo::gui
