#include "arc/icon.h"

#include <algorithm>
#include <cstdio>

namespace arc {

std::vector<CirclePlan> icon_layout(double size) {
  std::vector<CirclePlan> circles = arc_layout(pitch::generate_notes().WHITE_KEYS);
  double left = 1e9, right = -1e9, top = 1e9, bottom = -1e9;
  for (const CirclePlan& c : circles) {
    left = std::min(left, c.x - c.r);
    right = std::max(right, c.x + c.r);
    top = std::min(top, c.y - c.r);
    bottom = std::max(bottom, c.y + c.r);
  }
  const double margin = size * 0.06;
  const double scale = (size - 2 * margin) / std::max(right - left, bottom - top);
  const double x0 = (size - (right - left) * scale) / 2, y0 = (size - (bottom - top) * scale) / 2;
  for (CirclePlan& c : circles) {
    c.x = x0 + (c.x - left) * scale;
    c.y = y0 + (c.y - top) * scale;
    c.r *= scale;
  }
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
  for (const CirclePlan& c : icon_layout(size)) {
    std::snprintf(line, sizeof line, "  <circle cx=\"%.2f\" cy=\"%.2f\" r=\"%.2f\" fill=\"%s\"/>\n", c.x, c.y, c.r,
                  c.color.c_str());
    svg += line;
  }
  return svg + "</svg>\n";
}

}  // namespace arc
