// Widgets kept across mesh column rebuilds survive the old column and move into the new one.
#include <QPointer>
#include <QWidget>
#include <gtest/gtest.h>

#include "quibo-gui/mesh/keep.h"
#include "quibo-gui/mesh/mesh.h"
#include "shell_fixture.h"

namespace quibo::gui::testing {
namespace {

struct MeshKeep : ShellFixture {
  void SetUp() override {
    ShellFixture::SetUp();
    if (HasFatalFailure()) return;
    installMeshHooks(*ui);
  }
};

TEST_F(MeshKeep, KeptWidgetsOutliveEachColumnAndMoveToTheNewest) {
  QPointer<QWidget> a = new QWidget;
  QPointer<QWidget> b = new QWidget;
  auto* first = new QWidget;
  QWidget* box1 = newKeptBox(*ui, {a, b}, 4);
  box1->setParent(first);
  EXPECT_EQ(a->parentWidget(), box1);

  // A new column takes a before the old one goes (as a rebuild does); b stays behind.
  auto* second = new QWidget;
  QWidget* box2 = keptAlone(*ui, a);
  box2->setParent(second);
  delete first;
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->parentWidget(), box2);
  EXPECT_EQ(b->parentWidget(), meshKeeper(*ui));
  EXPECT_TRUE(b->isHidden());

  // With no column left both wait in the holder and come back into the next one.
  delete second;
  ASSERT_TRUE(a);
  EXPECT_EQ(a->parentWidget(), meshKeeper(*ui));
  QWidget* box3 = newKeptBox(*ui, {a, b});
  EXPECT_EQ(a->parentWidget(), box3);
  EXPECT_EQ(b->parentWidget(), box3);
  EXPECT_FALSE(b->isHidden());
  delete box3;
  EXPECT_TRUE(a && b);
}

TEST_F(MeshKeep, TheHolderGoesWithTheMeshState) {
  QPointer<QWidget> a = new QWidget;
  delete keptAlone(*ui, a);
  ASSERT_TRUE(a);
  win.reset();
  ui.reset();
  EXPECT_FALSE(a);
}

}  // namespace
}  // namespace quibo::gui::testing
