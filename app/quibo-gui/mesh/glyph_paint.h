#pragma once

// Stroke icons drawn straight with a painter, for the mesh tab's painted widgets. The images
// are rendered once per name, colour, size and device ratio and kept.

#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

namespace quibo::gui {

// The icon centred in r at size x size.
void paintMeshGlyph(QPainter& p, const QRectF& r, const QString& name, const QColor& colour,
                    int size);
// Images held (tests).
int meshGlyphCacheSize();

}  // namespace quibo::gui
