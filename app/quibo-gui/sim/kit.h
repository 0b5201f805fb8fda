#pragma once

// Small containers the tab's cards are built from.

#include <QWidget>
#include <initializer_list>

namespace quibo::gui::simkit {

// Children at their minimum sizes, left to right, vertically centred (hCenterLayout).
QWidget* row(float gap, std::initializer_list<QWidget*> items);
// Children at full width, top to bottom (tightVBox).
QWidget* column(float gap, std::initializer_list<QWidget*> items);
// left at the start of the row, right at its end, both vertically centred.
QWidget* spread(QWidget* left, QWidget* right);
// The cards' frame: colSurface, stroked colLine, radius 10, padded 11 / 13.
QWidget* card(QWidget* content);

}  // namespace quibo::gui::simkit
