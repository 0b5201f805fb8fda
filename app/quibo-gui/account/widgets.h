#pragma once

// Pieces the account's screens share.

#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "cliconfig/context.h"

class QWidget;

namespace quibo::gui {

class Ui;

// The saved servers' drop-down: "(Select one)" as its placeholder, the active name chosen;
// choosing another name switches to it.
QWidget* serverSelect(Ui& ui, const std::vector<cliconfig::ServerEntry>& servers,
                      const std::string& active);
QWidget* googleButton(Ui& ui, std::function<void()> onTap);
QWidget* signInFallbtn(Ui& ui, const QString& label, std::function<void()> onTap);
// A non-modal pop-up of content on the window at pos (window coordinates), kept in
// ui.activePopup; an older one is closed first. It stays inside the screen: a popupList in
// content is cut to the room there and scrolls.
void showPopup(Ui& ui, QWidget* content, const QPoint& pos, const char* objectName);
void hidePopup(Ui& ui);
// A pop-up's list of rows that scrolls (wheel, keys, scroll bar) when showPopup finds too little
// room on the screen for all of it.
QWidget* popupList(QWidget* rows);

}  // namespace quibo::gui
