#pragma once

// The relay card's failure line, for the screens that clear it without the rest of the relay
// tab: sign-in and sign-out, and the server probe that reaches the cloud again. The relay tab
// defines them (relay/session.cpp).

namespace quibo::gui {

class Ui;
struct RelayState;

// Clears the card's failure line (sign-out, a new sign-in, a new start).
void clearLastError(RelayState& st);
// Clears it when not reaching the cloud was its cause, and redraws the card (GUI thread).
void clearUnreachableError(Ui& ui);

}  // namespace quibo::gui
