// The application's icon: the arc's own circles in miniature, on black. One geometry feeds both
// the SVG installed for the desktop and the pixmaps the window shows.
#pragma once

#include <string>

#include "arc/geometry.h"

namespace arc {

inline constexpr double ICON_CORNER = 0.14;  // corner radius of the black square, per side length

// The arc's circles scaled into a square of side `size`, centred, with a margin.
Circles icon_layout(double size);

// A standalone SVG document of the icon, `size` user units square.
std::string icon_svg(double size = 256);

}  // namespace arc
