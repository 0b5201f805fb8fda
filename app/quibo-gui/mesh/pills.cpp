/*
 * Chooses the colours of the mesh badges and pills, measures them and draws them. The look
 * functions return a plain meshChip value, and meshChipSize and paintMeshChip both work from it,
 * so a chip painted into a table and one shown as a widget come out alike. The widget factories
 * wrap such a value in a fixed-size widget whose paint handler calls the same drawing code.
 */
#include "quibo-gui/mesh/pills.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "quibo-gui/kit/widgets.h"

namespace quibo::gui {

namespace {

constexpr Rgba kBadStroke{0x7a, 0x36, 0x36};

// Upper-casing happens here, before measuring, since meshChipSize measures the label as stored.
meshChip badgeLook(const QString& label, Rgba text, Rgba fill, Rgba stroke) {
  return meshChip{label.toUpper(), text, fill, stroke, 8, QMarginsF(6, 2, 6, 2)};
}

class chipWidget : public QWidget {
 public:
  explicit chipWidget(meshChip c) : chip_(std::move(c)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(chip_.label);
    const QSizeF s = meshChipSize(chip_);
    // Rounded up because widgets have whole sizes: a chip 41.2 wide gets 42, where 41 would cut
    // its right edge.
    setFixedSize(static_cast<int>(std::ceil(s.width())), static_cast<int>(std::ceil(s.height())));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintMeshChip(p, QPointF(0, 0), chip_);
  }

 private:
  meshChip chip_;
};

}  // namespace

meshChip meshPillChip(const QString& label, const QString& variant) {
  meshChip c{label, colT2, colSurface2, colLine2, 9.5, QMarginsF(7, 2, 7, 2)};
  // Starts from the neutral look and overrides parts of it. "off" only dims the text, and an
  // unknown variant keeps the grey as it is.
  if (variant == QLatin1String("ok")) {
    c.text = colGreen, c.fill = colGreen.withAlpha(31), c.stroke = colGreen.withAlpha(89);
  } else if (variant == QLatin1String("warn")) {
    c.text = colAmber, c.fill = colAmber.withAlpha(31), c.stroke = colAmber.withAlpha(89);
  } else if (variant == QLatin1String("bad")) {
    c.text = colDanger, c.fill = colDanger.withAlpha(34), c.stroke = kBadStroke;
  } else if (variant == QLatin1String("off")) {
    c.text = colT4;
  }
  return c;
}

meshChip meshBadgeChip(const QString& label, bool live) {
  if (live) return badgeLook(label, colGreen, colGreen.withAlpha(36), colGreen.withAlpha(82));
  return badgeLook(label, colT3, colSurface2, colLine2);
}

meshChip meshKindChip(const QString& label) {
  return badgeLook(label, colOlive, colOlive.withAlpha(36), colOlive.withAlpha(82));
}

meshChip meshLocalChip(const QString& label) {
  return badgeLook(label, colAppBg, colOlive, colOlive);
}

QFont meshChipFont(const meshChip& c) { return textFont(true, c.size); }

QSizeF meshChipSize(const meshChip& c) {
  const QFontMetricsF m(meshChipFont(c));
  // Measured with the font the painter uses; a different font in either place would make labels
  // overflow or sit loosely.
  return QSizeF(m.horizontalAdvance(c.label) + c.pad.left() + c.pad.right(),
                m.height() + c.pad.top() + c.pad.bottom());
}

void paintMeshChip(QPainter& p, QPointF at, const meshChip& c) {
  const QRectF r(at, meshChipSize(c));
  // Saves the caller's pen, brush and font, which table code goes on using between chips.
  p.save();
  p.setPen(QPen(c.stroke.q(), 1));
  p.setBrush(c.fill.q());
  // Half a unit in on each side keeps the 1 wide outline within the measured size.
  p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  p.setFont(meshChipFont(c));
  p.setPen(c.text.q());
  p.drawText(r.marginsRemoved(c.pad), Qt::AlignCenter | Qt::TextSingleLine, c.label);
  p.restore();
}

QWidget* meshPill(const QString& label, const QString& variant) {
  auto* w = new chipWidget(meshPillChip(label, variant));
  w->setObjectName(QStringLiteral("meshPill"));
  // Properties carry the requested look, which can't be read back from the painted colours.
  w->setProperty("variant", variant);
  return w;
}

QWidget* meshBadge(const QString& label, bool live) {
  auto* w = new chipWidget(meshBadgeChip(label, live));
  w->setObjectName(QStringLiteral("meshBadge"));
  w->setProperty("live", live);
  return w;
}

QWidget* meshKindBadge(const QString& label) {
  auto* w = new chipWidget(meshKindChip(label));
  w->setObjectName(QStringLiteral("meshKindBadge"));
  return w;
}

QWidget* meshLocalBadge(const QString& label) {
  auto* w = new chipWidget(meshLocalChip(label));
  w->setObjectName(QStringLiteral("meshLocalBadge"));
  return w;
}

}  // namespace quibo::gui
