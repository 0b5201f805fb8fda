#pragma once

// The screens' one conversion of engine text (UTF-8 std::string) to QString.

#include <QString>
#include <string>

namespace quibo::gui {

inline QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace quibo::gui
