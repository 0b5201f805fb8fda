#ifndef _WIN32

#include "support/offscreen_fonts.h"

namespace quibo::testsupport {

// The offscreen platform asks fontconfig, which knows the system's faces.
void UseSystemFontsOffscreen() {}

}  // namespace quibo::testsupport

#endif
