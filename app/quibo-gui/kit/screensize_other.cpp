#ifndef _WIN32
#include "quibo-gui/kit/fitscale.h"

namespace quibo::gui {

// Elsewhere the toolkit's own high-DPI handling applies; the size is reported as unknown.
ScreenPx primaryScreenPx() { return ScreenPx{}; }

}  // namespace quibo::gui
#endif
