#pragma once

// What the signed-out screen shows until the sign-in screen is plugged in: one line that says
// so and how to see the shell, and "Change role".

class QWidget;

namespace quibo::gui {

class Ui;

inline constexpr char kSignInPlaceholderText[] =
    "Sign-in is not built yet. To see the shell, start with QUIBO_GUI_PREVIEW=relaying "
    "(or sim, connecting, dropped).";

QWidget* signInPlaceholder(Ui& ui);

}  // namespace quibo::gui
