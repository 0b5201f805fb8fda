#pragma once

// The palette colours the mesh tab's value functions name by word.

#include <string_view>

#include "quibo-gui/kit/palette.h"

namespace quibo::gui {

// "t1".."t4", "green", "amber", "danger", "sage", "olive"; any other word gives colT2.
inline Rgba meshColourOf(std::string_view name) {
  if (name == "t1") return colT1;
  if (name == "t3") return colT3;
  if (name == "t4") return colT4;
  if (name == "green") return colGreen;
  if (name == "amber") return colAmber;
  if (name == "danger") return colDanger;
  if (name == "sage") return colSage;
  if (name == "olive") return colOlive;
  return colT2;
}

}  // namespace quibo::gui
