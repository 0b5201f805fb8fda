/*
 * Draws the window's line icons and play triangle as square widgets. glyph() and playTri() each
 * build a complete SVG document and a resource name and hand both to an svgCell, which renders the
 * document when it is painted. Rendered pixmaps go into one cache shared by the cells, so equal
 * icons are rasterised once. Because the cache is keyed by name and not by document, a name must
 * stand for exactly one drawing in one colour. The cache has no lock and belongs to the GUI
 * thread.
 */
#include "quibo-gui/kit/icons.h"

#include <QHash>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QWidget>
#include <cmath>

namespace quibo::gui {
namespace {

// The fragments carry no colour, fill or stroke width: glyphSvg sets these on the root element and
// the shapes inherit them. A shape with its own stroke attribute would stop following the
// requested colour.
std::map<std::string, std::string> buildIcons() {
  return {
      {"relay",
       "<circle cx=\"4\" cy=\"12\" r=\"2\"/><circle cx=\"20\" cy=\"12\" r=\"2\"/>"
       "<path d=\"M6 12h12\"/><path d=\"M8 7q4 3 8 0\"/><path d=\"M8 17q4-3 8 0\"/>"},
      {"beaker",
       "<path d=\"M8 3h8\"/><path d=\"M10 3v6l-5 10a1.5 1.5 0 0 0 1.3 2h11.4a1.5 1.5 0 0 0 "
       "1.3-2L14 9V3\"/><path d=\"M6.5 15h11\"/>"},
      {"drone",
       "<circle cx=\"12\" cy=\"12\" r=\"2\"/><path d=\"M12 10V7M12 14v3M10 12H7M14 12h3\"/>"
       "<circle cx=\"5\" cy=\"5\" r=\"3\"/><circle cx=\"19\" cy=\"5\" r=\"3\"/>"
       "<circle cx=\"5\" cy=\"19\" r=\"3\"/><circle cx=\"19\" cy=\"19\" r=\"3\"/>"},
      {"monitor",
       "<rect x=\"2\" y=\"3\" width=\"20\" height=\"14\" rx=\"2\"/><path d=\"M12 17v4M8 21h8\"/>"
       "<path d=\"M6 8l3 2-3 2\"/><path d=\"M11 13h4\"/>"},
      {"chevron", "<path d=\"M6 9l6 6 6-6\"/>"},
      {"check", "<path d=\"M5 12.5l4.5 4.5L19 7\"/>"},
      {"user", "<circle cx=\"12\" cy=\"8\" r=\"4\"/><path d=\"M4 21a8 8 0 0 1 16 0\"/>"},
      {"rotateleft", "<path d=\"M4 12a8 8 0 1 0 2.3-5.7L4 8.6\"/><path d=\"M4 3.6v5h5\"/>"},
      {"rotateright", "<path d=\"M20 12a8 8 0 1 1-2.3-5.7L20 8.6\"/><path d=\"M20 3.6v5h-5\"/>"},
      {"refresh", "<path d=\"M20 12a8 8 0 1 1-3-6.2\"/><path d=\"M17 2v4h-4\"/>"},
      {"buoy",
       "<circle cx=\"12\" cy=\"9\" r=\"2.5\"/><path d=\"M12 11.5V20M8 20h8\"/>"
       "<path d=\"M7.5 6a6 6 0 0 1 9 0\"/>"},
      {"usb",
       "<path d=\"M10 2v4M14 2v4\"/><path d=\"M8 6h8v7a4 4 0 0 1-8 0z\"/><path d=\"M12 17v5\"/>"},
      {"cloud", "<path d=\"M7 18a4.5 4.5 0 0 1-.5-9A6 6 0 0 1 18 9.5a4.3 4.3 0 0 1-.5 8.5z\"/>"},
      {"broadcast",
       "<circle cx=\"12\" cy=\"12\" r=\"1\"/><path d=\"M8.5 8.5a5 5 0 0 0 0 7M15.5 8.5a5 5 0 0 1 0 "
       "7\"/><path d=\"M5.5 5.5a9 9 0 0 0 0 13M18.5 5.5a9 9 0 0 1 0 13\"/>"},
      {"thermo", "<path d=\"M10 14.5V5a2 2 0 0 1 4 0v9.5a4 4 0 1 1-4 0z\"/>"},
      {"droplet", "<path d=\"M12 3s6 6.5 6 11a6 6 0 0 1-12 0c0-4.5 6-11 6-11z\"/>"},
      {"gauge",
       "<path d=\"M4.9 18a9 9 0 1 1 14.2 0\"/><circle cx=\"12\" cy=\"14\" r=\"1\"/>"
       "<path d=\"M12.7 13.3L16 9\"/>"},
      {"warn",
       "<path d=\"M10.3 4l-8 14a2 2 0 0 0 1.7 3h16a2 2 0 0 0 1.7-3l-8-14a2 2 0 0 0-3.4 0z\"/>"
       "<path d=\"M12 9v5M12 17.5v.01\"/>"},
      {"wave",
       "<path d=\"M2 9q2.5-3 5 0t5 0 5 0 5 0\"/><path d=\"M2 15q2.5-3 5 0t5 0 5 0 5 0\"/>"},
  };
}

// Renders an SVG document into a square cell, scaled to fit with its aspect ratio kept.
// Images are cached by resource name x size x device ratio; the widgets live on the GUI thread.
class svgCell : public QWidget {
 public:
  // The document is kept for the widget's life, since a cleared cache or a new device ratio means
  // rendering it again.
  svgCell(QString resource, QByteArray svg, int size)
      : resource_(std::move(resource)), svg_(std::move(svg)), size_(size) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
    // The object name holds icon and colour, for example "check-#a6a6ae.svg", so a cell can be
    // looked up by what it shows.
    setObjectName(resource_);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // Read at each paint, so a cell moved to a screen with another ratio gets an image rendered
    // for that screen.
    const qreal dpr = devicePixelRatioF();
    QPainter p(this);
    p.drawPixmap(0, 0, image(dpr));
  }

 private:
  QPixmap image(qreal dpr) const {
    // A 16-unit cell at ratio 1.5 gives a key such as "check-#a6a6ae.svg/16/1.5".
    const QString key = QStringLiteral("%1/%2/%3").arg(resource_).arg(size_).arg(dpr);
    auto& cache = glyphCache();
    auto it = cache.constFind(key);
    if (it != cache.constEnd()) return *it;
    // Rounded up so that the image is not smaller than the cell: 15 units at ratio 1.5 are 22.5
    // pixels, rendered as 23.
    const int px = static_cast<int>(std::ceil(size_ * dpr));
    QPixmap pm(px, px);
    // A new pixmap's contents are undefined. The fill also makes a document that fails to parse
    // show as an empty cell, and that empty image is cached like any other.
    pm.fill(Qt::transparent);
    QSvgRenderer r(svg_);
    if (r.isValid()) {
      QPainter p(&pm);
      p.setRenderHint(QPainter::Antialiasing);
      QSizeF s = r.viewBoxF().size();
      // Fits the view box into the square and centres the rest: a 24 x 12 box in 48 pixels becomes
      // 48 x 24, drawn 12 pixels down.
      s.scale(px, px, Qt::KeepAspectRatio);
      r.render(&p, QRectF((px - s.width()) / 2, (px - s.height()) / 2, s.width(), s.height()));
    }
    // Set only after drawing: the code above works in device pixels, and a ratio set earlier would
    // make the painter scale those coordinates a second time.
    pm.setDevicePixelRatio(dpr);
    // Nothing is evicted; entries stay until clearGlyphCache().
    cache.insert(key, pm);
    return pm;
  }

 public:
  static QHash<QString, QPixmap>& glyphCache() {
    static QHash<QString, QPixmap> cache;
    return cache;
  }

 private:
  QString resource_;
  QByteArray svg_;
  int size_;
};

}  // namespace

// The language runs a local static's initialiser once even when several threads make the first
// call together.
const std::map<std::string, std::string>& iconInner() {
  static const std::map<std::string, std::string> table = buildIcons();
  return table;
}

// Two digits per channel keep leading zeros: (13, 13, 14) gives "#0d0d0e".
QString colourText(const QColor& c) {
  return QString::asprintf("#%02x%02x%02x", c.red(), c.green(), c.blue());
}

QByteArray glyphSvg(const QString& name, const QColor& colour) {
  const auto& table = iconInner();
  auto it = table.find(name.toStdString());
  // An unknown name leaves the wrapper without shapes, which is still a valid document and renders
  // transparent.
  const std::string inner = it == table.end() ? std::string() : it->second;
  return QByteArrayLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" "
                           "fill=\"none\" stroke=\"") +
         colourText(colour).toUtf8() +
         QByteArrayLiteral("\" stroke-width=\"2\" stroke-linecap=\"round\" "
                           "stroke-linejoin=\"round\">") +
         QByteArray::fromStdString(inner) + QByteArrayLiteral("</svg>");
}

QString glyphResourceName(const QString& name, const QColor& colour) {
  return name + QLatin1Char('-') + colourText(colour) + QStringLiteral(".svg");
}

QByteArray playTriSvg(const QColor& colour) {
  return QByteArrayLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\">"
                           "<polygon points=\"2,1 9,5 2,9\" fill=\"") +
         colourText(colour).toUtf8() + QByteArrayLiteral("\"/></svg>");
}

// An icon called "play" would get this same name and share cached images with the triangle, so
// that name has to stay out of the icon table.
QString playTriResourceName(const QColor& colour) {
  return QStringLiteral("play-") + colourText(colour) + QStringLiteral(".svg");
}

// The widget is created without a parent; the caller has to place it in a layout or give it one.
QWidget* glyph(const QString& name, const QColor& colour, int size) {
  return new svgCell(glyphResourceName(name, colour), glyphSvg(name, colour), size);
}

QWidget* playTri(const QColor& colour, int size) {
  return new svgCell(playTriResourceName(colour), playTriSvg(colour), size);
}

int glyphCacheSize() { return static_cast<int>(svgCell::glyphCache().size()); }
// Existing cells keep working: their next paint misses the cache and renders again.
void clearGlyphCache() { svgCell::glyphCache().clear(); }

}  // namespace quibo::gui
