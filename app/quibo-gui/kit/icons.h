#pragma once

#include <QByteArray>
#include <QColor>
#include <QString>
#include <map>
#include <string>

class QWidget;

namespace quibo::gui {

// Icon name -> the inner markup (stroke elements only) of a 24 x 24 drawing. Built on first
// use and read-only afterwards, so any thread may read it.
const std::map<std::string, std::string>& iconInner();

// "#rrggbb" in lower-case hex; alpha is ignored.
QString colourText(const QColor& c);

// The SVG document of an icon stroked in a colour; an unknown name gives an empty drawing.
QByteArray glyphSvg(const QString& name, const QColor& colour);
// The image's resource name: name, "-", colour text, ".svg".
QString glyphResourceName(const QString& name, const QColor& colour);

QByteArray playTriSvg(const QColor& colour);
QString playTriResourceName(const QColor& colour);

// An icon in the colour, in a size x size cell.
QWidget* glyph(const QString& name, const QColor& colour, int size);
// A filled play triangle in the colour, in a size x size cell.
QWidget* playTri(const QColor& colour, int size);

// Number of rendered images held by the glyph cache (resource name x size x device ratio).
int glyphCacheSize();
void clearGlyphCache();

}  // namespace quibo::gui
