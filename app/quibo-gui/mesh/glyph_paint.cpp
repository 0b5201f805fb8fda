/*
 * Draws an icon by rendering its SVG once into a pixmap and painting that pixmap from then on. The
 * cache is shared by all callers, has no lock and drops nothing, so it belongs to the GUI thread
 * and grows with each new name, colour, size or device ratio.
 */
#include "quibo-gui/mesh/glyph_paint.h"

#include <QHash>
#include <QPainter>
#include <QPaintDevice>
#include <QPixmap>
#include <QSvgRenderer>
#include <cmath>

#include "quibo-gui/kit/icons.h"

namespace quibo::gui {

namespace {

QHash<QString, QPixmap>& cache() {
  static QHash<QString, QPixmap> c;
  return c;
}

QPixmap image(const QString& name, const QColor& colour, int size, qreal dpr) {
  const QString key = glyphResourceName(name, colour) + QLatin1Char('@') + QString::number(size) +
                      QLatin1Char('x') + QString::number(dpr);
  auto it = cache().constFind(key);
  if (it != cache().constEnd()) return *it;
  // Rounded up so the image is never short of a pixel: size 18 at ratio 1.25 is 22.5, so 23.
  const int px = static_cast<int>(std::ceil(size * dpr));
  QPixmap pm(px, px);
  pm.fill(Qt::transparent);
  QSvgRenderer r(glyphSvg(name, colour));
  QPainter p(&pm);
  r.render(&p);
  p.end();
  // Set after painting, as the painter above works in raw pixels; from here on the pixmap counts
  // as about size units wide.
  pm.setDevicePixelRatio(dpr);
  cache().insert(key, pm);
  return pm;
}

}  // namespace

void paintMeshGlyph(QPainter& p, const QRectF& r, const QString& name, const QColor& colour,
                    int size) {
  const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  const QPointF at(r.center().x() - size / 2.0, r.center().y() - size / 2.0);
  p.drawPixmap(at, image(name, colour, size, dpr));
}

int meshGlyphCacheSize() { return static_cast<int>(cache().size()); }

}  // namespace quibo::gui
