/*
 * Puts plain child widgets into a parent that is not shown, under one layout at a time, and
 * compares the layout's minimum size and the child rectangles with numbers worked out by hand. The
 * Box helper calls the layout's setGeometry directly, so no event loop is needed.
 */
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "quibo-gui/kit/layouts.h"

namespace {

using namespace quibo::gui;

// A container holding children of the given minimum sizes under one of the kit's layouts.
struct Box {
  std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
  // Owned by root: adding a widget to an installed layout makes the layout's widget its parent, so
  // setLayout has to run before the addWidget calls.
  std::vector<QWidget*> kids;

  Box(QLayout* layout, std::vector<QSize> mins) {
    root->setLayout(layout);
    for (QSize m : mins) {
      auto* c = new QWidget;
      c->setMinimumSize(m);
      layout->addWidget(c);
      kids.push_back(c);
    }
  }
  QLayout* layout() const { return root->layout(); }
  void place(int w, int h) const { layout()->setGeometry(QRect(0, 0, w, h)); }
};

TEST(HCenterLayout, CountsVisibleChildrenAndCentresVertically) {
  Box b(new hCenterLayout(5), {{10, 4}, {20, 10}, {30, 30}});
  b.kids[2]->hide();
  // 10 + 5 + 20 = 35 wide and 10 high: the hidden third child adds neither its size nor a gap.
  EXPECT_EQ(b.layout()->minimumSize(), QSize(35, 10));
  b.place(200, 20);
  EXPECT_EQ(b.kids[0]->geometry(), QRect(0, 8, 10, 4));
  EXPECT_EQ(b.kids[1]->geometry(), QRect(15, 5, 20, 10));
}

TEST(PathLayout, ConnectorsShareWhatIsLeft) {
  struct Case {
    int width;
    int connector;
  };
  // The three fixed children need 40 + 60 + 50 = 150, so 300 leaves 75 for each connector; 149 and
  // 100 leave nothing, and the connectors stop at 0 instead of going negative.
  for (Case c : {Case{300, 75}, Case{149, 0}, Case{100, 0}}) {
    Box b(new pathLayout, {{40, 8}, {0, 2}, {60, 12}, {0, 2}, {50, 6}});
    b.kids[1]->hide();  // visibility is not consulted
    EXPECT_EQ(b.layout()->minimumSize(), QSize(150, 12));
    b.place(c.width, 30);
    const int xs[] = {0, 40, 40 + c.connector, 100 + c.connector, 100 + 2 * c.connector};
    const int ws[] = {40, c.connector, 60, c.connector, 50};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(b.kids[i]->geometry(), QRect(xs[i], 0, ws[i], 30)) << c.width << " child " << i;
    }
  }
}

TEST(TightVBox, StacksVisibleChildrenAtFullWidth) {
  Box b(new tightVBox(2), {{10, 5}, {40, 7}, {90, 9}, {20, 3}});
  b.kids[2]->hide();
  EXPECT_EQ(b.layout()->minimumSize(), QSize(40, 5 + 2 + 7 + 2 + 3));
  b.place(100, 50);
  EXPECT_EQ(b.kids[0]->geometry(), QRect(0, 0, 100, 5));
  EXPECT_EQ(b.kids[1]->geometry(), QRect(0, 7, 100, 7));
  // 16 is 5 + 2 + 7 + 2, with no gap kept for the hidden child.
  EXPECT_EQ(b.kids[3]->geometry(), QRect(0, 16, 100, 3));
}

TEST(FixedWidth, SizesEveryChildButMeasuresVisibleOnes) {
  Box b(new fixedWidth(120), {{10, 5}, {80, 20}});
  b.kids[1]->hide();
  EXPECT_EQ(b.layout()->minimumSize(), QSize(120, 5));
  b.place(400, 30);
  EXPECT_EQ(b.kids[0]->geometry(), QRect(0, 0, 120, 30));
  EXPECT_EQ(b.kids[1]->geometry(), QRect(0, 0, 120, 30));
  EXPECT_EQ(b.root->minimumSizeHint().width(), 120);
}

}  // namespace
