#pragma once

// The mesh tab's badges and pills: a short bold label on a rounded, outlined face. A chip is the
// look as a value, so painted tables draw it straight; the widgets wrap one chip each.

#include <QFont>
#include <QMarginsF>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include "quibo-gui/kit/palette.h"

class QPainter;

namespace quibo::gui {

struct meshChip {
  QString label;  // as drawn (badges are upper-cased already)
  Rgba text, fill, stroke;
  double size = 8;      // text size
  QMarginsF pad;        // left, top, right, bottom
};

// The looks. A pill's variant is "ok", "warn", "bad" or "off"; any other is a neutral grey.
meshChip meshPillChip(const QString& label, const QString& variant);
meshChip meshBadgeChip(const QString& label, bool live);
meshChip meshKindChip(const QString& label);
meshChip meshLocalChip(const QString& label);

QFont meshChipFont(const meshChip& c);
QSizeF meshChipSize(const meshChip& c);
// Draws the chip with its top left corner at `at`.
void paintMeshChip(QPainter& p, QPointF at, const meshChip& c);

// One chip as a widget of the chip's size, plain text. Its accessible name is the label as
// drawn; a pill's object name is "meshPill" and its property "variant" the variant asked for.
QWidget* meshPill(const QString& label, const QString& variant);
QWidget* meshBadge(const QString& label, bool live);
QWidget* meshKindBadge(const QString& label);
QWidget* meshLocalBadge(const QString& label);

}  // namespace quibo::gui
