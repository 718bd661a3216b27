// The window's pictures, drawn rather than loaded so that the program needs
// no image plugin: the verdict icons of the rows and of the band, and the
// window's icon.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace viewer {

// Fills that keep white text and glyphs above a 4.5:1 contrast, so they read
// the same under a light or a dark theme. Green and red alone are a poor pair
// for many colour-blind users: the icon (check, cross, ...) and the word
// always come with them.
inline constexpr QRgb pass_colour = 0x1a7f37;
inline constexpr QRgb fail_colour = 0xb3261e;
inline constexpr QRgb neutral_colour = 0x57606a;
inline constexpr QRgb warning_colour = 0x8a5a00;
inline constexpr QRgb busy_colour = 0x0550ae;

// The row icons' roles, read by people through the shape and by tests and
// screen readers through the property and the accessible name.
enum class role_t { none, pass, fail, warn, busy };

const char* role_name(role_t role);

// The fill of a role: green, red, amber, blue, or grey for none.
QColor role_colour(role_t role);

// A row's icon: the glyph in white on a disc of the role's colour, which
// stands out on a light and on a dark window alike.
QPixmap row_icon(role_t role, int size, qreal ratio);

// The band's icon: a white ring and glyph, the band itself being coloured.
QPixmap band_icon(role_t role, int size, qreal ratio);

// The window's icon; it matches lumaview.svg, the icon installed for the
// desktop.
QIcon window_icon();

}  // namespace viewer
