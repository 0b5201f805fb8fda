/*
 * Defines the dark palette as compile-time constants, so that tables and style code can derive
 * colours from them without running code at start-up; q() converts to Qt's type at the point of
 * use.
 */
#pragma once

#include <QColor>
#include <cstdint>

namespace quibo::gui {

// One colour of the dark palette, 8 bits per channel, not premultiplied.
struct Rgba {
  // Opaque unless a fourth value is given.
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  constexpr bool operator==(const Rgba&) const = default;
  QColor q() const { return QColor(r, g, b, a); }
  // Returns a copy and replaces the alpha rather than multiplying it: 51 means 20% opacity.
  constexpr Rgba withAlpha(std::uint8_t alpha) const { return Rgba{r, g, b, alpha}; }
};

inline constexpr Rgba colAppBg{0x13, 0x13, 0x18};
inline constexpr Rgba colSurface{0x1b, 0x1b, 0x21};
inline constexpr Rgba colSurface2{0x22, 0x22, 0x2a};
inline constexpr Rgba colInput{0x0e, 0x0e, 0x12};
inline constexpr Rgba colLine{0x2a, 0x2a, 0x32};
inline constexpr Rgba colLine2{0x38, 0x38, 0x41};
inline constexpr Rgba colConsole{0x0c, 0x0c, 0x10};
inline constexpr Rgba colT1{0xed, 0xed, 0xf0};
inline constexpr Rgba colT2{0xa6, 0xa6, 0xae};
inline constexpr Rgba colT3{0x71, 0x71, 0x7b};
inline constexpr Rgba colT4{0x4c, 0x4c, 0x56};
inline constexpr Rgba colOlive{0xb8, 0xb0, 0x6a};
inline constexpr Rgba colSage{0x7a, 0xa6, 0x92};
inline constexpr Rgba colGreen{0x5a, 0x9a, 0x6c};
inline constexpr Rgba colAmber{0xcc, 0x9a, 0x44};
inline constexpr Rgba colDanger{0xc7, 0x6a, 0x6a};
inline constexpr Rgba colDarkInk{0x0d, 0x0d, 0x0e};
// The alpha is spelled out because the default would make this opaque black.
inline constexpr Rgba colTransparent{0, 0, 0, 0};

}  // namespace quibo::gui
