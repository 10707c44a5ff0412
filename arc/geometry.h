// Where the circles of the arc stand and which one a point selects. Pure C++, no toolkit, so
// the layout is testable on its own; arc.h puts these circles on the canvas.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pitch/pitch.h"

namespace arc {

// Naturals cycle through these, one colour per letter, starting at C.
inline constexpr std::array<std::string_view, 7> WHITE_COLORS = {"red",  "orange", "lightblue", "green",
                                                                 "blue", "indigo", "violet"};

// A sharp hovers over its own natural, shifted by this many pixels by the natural's letter.
extern const std::map<std::string, double, std::less<>> black_offsets;

inline constexpr double WHITE_SPACING = 60;
inline constexpr double FIRST_X = 30;
inline constexpr double curve_strength = 1.8;
inline constexpr double WHITE_BASELINE = 300;
inline constexpr double WHITE_RADIUS = 25;
inline constexpr double WHITE_OUTLINE = 2;
inline constexpr double BLACK_BASELINE = 240;
inline constexpr double BLACK_FLATTENING = 0.85;
inline constexpr double BLACK_LIFT = 40;
inline constexpr double BLACK_RADIUS = 14;
inline constexpr double BLACK_OUTLINE = 1.5;
inline constexpr std::string_view BLACK_COLOR = "yellow";
inline constexpr std::string_view FLASH_COLOR = "white";
inline constexpr std::string_view OUTLINE_COLOR = "black";
inline constexpr int FLASH_MS = 150;

struct CirclePlan {
  pitch::NoteName note;
  double x, y, r;        // centre and radius, canvas pixels
  std::string color;     // CSS colour keyword
  double outline_width;  // black outline, pixels
};

// The 37 circles in drawing order: every natural low to high, then every sharp low to high.
std::vector<CirclePlan> arc_layout(const std::vector<pitch::NoteName>& white_keys);

// 0xRRGGBB of a CSS colour keyword the arc uses; nullopt for any other name.
std::optional<std::uint32_t> color_rgb(std::string_view name);

struct Disc {
  double x, y, r;
};

// Zero on or inside the disc, else the distance from the point to its edge.
double distance_to_disc(const Disc& disc, double px, double py);

// Index of the disc nearest to the point; on a tie the one drawn first. nullopt if none.
std::optional<std::size_t> nearest_disc(const std::vector<Disc>& discs, double px, double py);

}  // namespace arc
