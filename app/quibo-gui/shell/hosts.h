#pragma once

// The containers the shell is assembled from: hosts whose content is replaced on every rebuild,
// overlay stacks, padding, border boxes and a vertical scroller.

#include <QColor>
#include <QWidget>
#include <initializer_list>

namespace quibo::gui {

// A container that shows one content widget at a time. Replacing the content hides the old one
// and deletes it later, so a handler running inside the old content may rebuild its own host.
class host : public QWidget {
 public:
  explicit host(QWidget* parent = nullptr);
  // Shows w (or nothing for nullptr).
  void setContent(QWidget* w);
  QWidget* content() const { return content_; }

 private:
  QWidget* content_ = nullptr;
};

host* newHost(const char* objectName, QWidget* content = nullptr);

// Every widget in one cell, later ones drawn over earlier ones.
QWidget* stackOf(std::initializer_list<QWidget*> widgets);
// Children at their minimum sizes, left to right, vertically centred (hCenterLayout).
QWidget* rowOf(float gap, std::initializer_list<QWidget*> widgets);
// Children at full width, top to bottom (tightVBox).
QWidget* columnOf(float gap, std::initializer_list<QWidget*> widgets);
// left at the start of the row, right at its end, both vertically centred.
QWidget* spreadOf(QWidget* left, QWidget* right);
// A filled rectangle with no size of its own.
QWidget* rectOf(const QColor& colour);
QWidget* padded(QWidget* w, int top, int bottom, int left, int right);
// Top and bottom across the whole width, left and right beside the centre, which takes the rest.
// Any of them may be nullptr.
QWidget* borderBox(QWidget* top, QWidget* bottom, QWidget* left, QWidget* right, QWidget* centre);
// A scroller that scrolls vertically only; the content takes the scroller's width.
QWidget* vScroll(QWidget* content);

}  // namespace quibo::gui
