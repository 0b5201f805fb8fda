#pragma once

// The action buttons and card bodies every screen area draws with: the relay card's start and
// stop, the mesh gateway's connect and scan, the SD card's upload.

#include <QString>
#include <functional>
#include <string>

class QWidget;

namespace quibo::gui {

// w centred in a cell as large as the layout gives it.
QWidget* centredCell(QWidget* w);
// A button: kind "hi" (filled), "danger" (outlined in red) or any other (plain); icon "play",
// "stop" or "" beside the label.
QWidget* actionBtn(const QString& label, const std::string& kind, const std::string& icon,
                   std::function<void()> onTap);
// The button's face, greyed, that does nothing.
QWidget* actionBtnBlocked(const QString& label, const std::string& icon);
// content on the rounded card of a panel.
QWidget* cardBody(QWidget* content);

}  // namespace quibo::gui
