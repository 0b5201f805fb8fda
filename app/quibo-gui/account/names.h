#pragma once

// Texts the account's screens derive from names and ids (no widgets).

#include <string>

namespace quibo::gui {

// The first characters of the first two words, upper-cased; "?" with no words.
std::string initialsOfName(const std::string& name);
// The part of an address before "@", its first character upper-cased; "Account" when empty.
std::string nameFromEmail(const std::string& email);
// An id longer than 11 bytes as its first 8 (fewer, to end on a whole character) and "…".
std::string shortDep(const std::string& id);
// Each word's first character upper-cased.
std::string titleWords(const std::string& s);

}  // namespace quibo::gui
