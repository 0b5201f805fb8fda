// The primary screen's size from the system, before any toolkit object exists. No Qt here: the
// Windows check build compiles this file alone.
#ifdef _WIN32

#include <gtest/gtest.h>

#include "quibo-gui/kit/fitscale.h"

namespace quibo::gui {
namespace {

// Windows always knows its primary screen (wine's too, with or without a display): the size is
// reported, with both sides positive.
TEST(PrimaryScreenPx, IsKnownOnWindows) {
  const ScreenPx px = primaryScreenPx();
  ASSERT_TRUE(px.ok);
  EXPECT_GT(px.width, 0);
  EXPECT_GT(px.height, 0);
}

}  // namespace
}  // namespace quibo::gui

#endif  // _WIN32
