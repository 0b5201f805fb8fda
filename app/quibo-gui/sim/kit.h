#pragma once

// The frame the tab's cards are built in.

#include <QWidget>
#include <initializer_list>

namespace quibo::gui::simkit {

// The cards' frame: colSurface, stroked colLine, radius 10, padded 11 / 13.
QWidget* card(QWidget* content);

}  // namespace quibo::gui::simkit
