/*
 * Asks Windows for the primary screen's size; a zero from either query marks it as unknown.
 */
#ifdef _WIN32
#include <windows.h>

#include "quibo-gui/kit/fitscale.h"

namespace quibo::gui {

ScreenPx primaryScreenPx() {
  ScreenPx px;
  px.width = GetSystemMetrics(SM_CXSCREEN);
  px.height = GetSystemMetrics(SM_CYSCREEN);
  px.ok = px.width != 0 && px.height != 0;
  return px;
}

}  // namespace quibo::gui
#endif
