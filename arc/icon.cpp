/*
 * Fits the arc's default table into a square by its bounding box, then prints the resulting discs
 * as SVG text, one element per circle.
 */
#include "arc/icon.h"

#include <algorithm>
#include <cstdio>

namespace arc {

Circles icon_layout(double size) {
  Circles circles = arc_layout(pitch::generate_notes());
  double left = 1e9, right = -1e9, top = 1e9, bottom = -1e9;
  for (const Circle& c : circles) {
    left = std::min(left, c.disc.x - c.disc.r);
    right = std::max(right, c.disc.x + c.disc.r);
    top = std::min(top, c.disc.y - c.disc.r);
    bottom = std::max(bottom, c.disc.y + c.disc.r);
  }
  const double margin = size * 0.06;
  // One scale for both axes, from the larger extent, keeps the circles round and inside the
  // margin: at size 256 the margin is 15.36 and that extent spans 225.28.
  const double scale = (size - 2 * margin) / std::max(right - left, bottom - top);
  const double x0 = (size - (right - left) * scale) / 2, y0 = (size - (bottom - top) * scale) / 2;
  // Only the disc is rescaled; outline_width stays in canvas pixels.
  for (Circle& c : circles) c.disc = {x0 + (c.disc.x - left) * scale, y0 + (c.disc.y - top) * scale, c.disc.r * scale};
  return circles;
}

std::string icon_svg(double size) {
  char line[256];
  std::string svg;
  std::snprintf(line, sizeof line,
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" viewBox=\"0 0 %g %g\">\n", size,
                size, size, size);
  svg += line;
  std::snprintf(line, sizeof line, "  <rect width=\"%g\" height=\"%g\" rx=\"%g\" fill=\"black\"/>\n", size, size,
                size * ICON_CORNER);
  svg += line;
  // SVG paints later elements over earlier ones, so the table's order puts the sharps on top of
  // the naturals.
  for (const Circle& c : icon_layout(size)) {
    std::snprintf(line, sizeof line, "  <circle cx=\"%.2f\" cy=\"%.2f\" r=\"%.2f\" fill=\"%s\"/>\n", c.disc.x, c.disc.y,
                  c.disc.r, c.color.c_str());
    svg += line;
  }
  return svg + "</svg>\n";
}

}  // namespace arc
