#pragma once

// The relay card's failure line, for the screens that clear it without the rest of the relay
// tab (sign-in and sign-out).

namespace quibo::gui {

struct RelayState;

// Clears the card's failure line (sign-out, a new sign-in, a new start).
void clearLastError(RelayState& st);

}  // namespace quibo::gui
