#pragma once

#include <QLayout>
#include <QList>

namespace quibo::gui {

// The kit's layouts size their children by minimum sizes, with no margins of their own.
class kitLayout : public QLayout {
 public:
  explicit kitLayout(QWidget* parent = nullptr);
  ~kitLayout() override;
  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  QSize sizeHint() const override;
  Qt::Orientations expandingDirections() const override;

 protected:
  QList<QLayoutItem*> items_;
};

// Every child, visible or not, gets width `w` and the full height, at the top left.
class fixedWidth : public kitLayout {
 public:
  explicit fixedWidth(float w, QWidget* parent = nullptr) : kitLayout(parent), w(w) {}
  QSize minimumSize() const override;
  void setGeometry(const QRect& r) override;
  float w;
};

// Alternating fixed items (even positions) and flexible connectors (odd positions) that share
// what is left equally; visibility is not consulted.
class pathLayout : public kitLayout {
 public:
  explicit pathLayout(QWidget* parent = nullptr) : kitLayout(parent) {}
  QSize minimumSize() const override;
  void setGeometry(const QRect& r) override;
};

// Visible children at their minimum sizes, left to right, vertically centred.
class hCenterLayout : public kitLayout {
 public:
  explicit hCenterLayout(float gap, QWidget* parent = nullptr) : kitLayout(parent), gap(gap) {}
  QSize minimumSize() const override;
  void setGeometry(const QRect& r) override;
  float gap;
};

// Visible children at full width and their minimum heights, top to bottom.
class tightVBox : public kitLayout {
 public:
  explicit tightVBox(float gap, QWidget* parent = nullptr) : kitLayout(parent), gap(gap) {}
  QSize minimumSize() const override;
  void setGeometry(const QRect& r) override;
  float gap;
};

}  // namespace quibo::gui
