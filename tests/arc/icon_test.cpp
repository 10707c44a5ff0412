/*
 * Checks the icon at two levels: the laid-out circles must fit a 256 by 256 square, and the SVG
 * text must hold one circle element per note.
 */
#include "arc/icon.h"

#include <gtest/gtest.h>

namespace {

TEST(Icon, EveryCircleOfTheArcFitsInsideTheSquare) {
  const auto circles = arc::icon_layout(256);
  EXPECT_EQ(circles.size(), 37u);
  for (const auto& c : circles) {
    EXPECT_GE(c.disc.x - c.disc.r, 0) << c.note;
    EXPECT_LE(c.disc.x + c.disc.r, 256) << c.note;
    EXPECT_GE(c.disc.y - c.disc.r, 0) << c.note;
    EXPECT_LE(c.disc.y + c.disc.r, 256) << c.note;
  }
}

TEST(Icon, SvgHasTheBackgroundAndOneCirclePerNote) {
  const std::string svg = arc::icon_svg();
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  std::size_t circles = 0;
  // Stepping one past each match keeps find from returning the same element again.
  for (std::size_t at = 0; (at = svg.find("<circle", at)) != std::string::npos; ++at) ++circles;
  EXPECT_EQ(circles, 37u);
  EXPECT_NE(svg.find("fill=\"yellow\""), std::string::npos);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

}  // namespace
