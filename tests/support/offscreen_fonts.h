#pragma once

// The faces of the offscreen platform, which the window tests run on (offscreen_fonts_windows.cpp,
// offscreen_fonts_other.cpp). On Windows that platform reads fonts from one folder only
// (QT_QPA_FONTDIR, else a "fonts" folder beside Qt's libraries, which a deployed program does not
// have): without it no face is found and every text is measured and drawn with Qt's empty-box
// fallback. Elsewhere it asks fontconfig, as the program does.

namespace quibo::testsupport {

// Points the offscreen platform at the system's own fonts where it would not find them. Call
// before the application object exists; a folder the environment already names is kept.
void UseSystemFontsOffscreen();

}  // namespace quibo::testsupport
