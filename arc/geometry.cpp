/*
 * Turns a note table into the row of discs that gets painted, and answers lookups and hit tests on
 * it. The layout appends the naturals first and the sharps after them, so sharps have higher
 * handles and count as on top. A handle is a circle's index plus one, which leaves 0 free to mean
 * no circle; lookups by handle go through one bounds check.
 */
#include "arc/geometry.h"

#include <cmath>

namespace arc {

// Horizontal shift of each sharp from its natural. E and B are absent, and that absence is what
// makes the layout skip them.
const std::map<std::string, double, std::less<>> black_offsets = {
    {"C", -15}, {"D", 15}, {"F", -15}, {"G", 0}, {"A", 15},
};

Circles arc_layout(const pitch::NoteTable& notes) {
  const std::vector<pitch::NoteName>& white_keys = notes.WHITE_KEYS;
  Circles circles;
  const auto n = static_cast<long>(white_keys.size());
  // With 22 naturals this is index 11, so dx runs from -11 to 10.
  const long center = n / 2;
  for (long i = 0; i < n; ++i) {
    const double dx = static_cast<double>(i - center);
    const Disc disc{WHITE_SPACING * i + FIRST_X, WHITE_BASELINE - curve_strength * dx * dx, WHITE_RADIUS};
    circles.push_back({white_keys[i], notes.NOTE_FREQS.at(white_keys[i]),
                       std::string(WHITE_COLORS[i % WHITE_COLORS.size()]), disc, WHITE_OUTLINE});
  }
  // The closing natural is the top of the range: no sharp above it.
  for (long i = 0; i + 1 < n; ++i) {
    const std::string_view name = white_keys[i];
    // Assumes a one-character octave: "C4" splits into "C" and '4', giving "C#4" below.
    const std::string_view letter = name.substr(0, name.size() - 1);
    const auto offset = black_offsets.find(letter);
    if (offset == black_offsets.end()) continue;
    const double dx = static_cast<double>(i - center);
    const Disc disc{WHITE_SPACING * i + FIRST_X + offset->second,
                    BLACK_BASELINE - (curve_strength * BLACK_FLATTENING) * dx * dx - BLACK_LIFT, BLACK_RADIUS};
    const pitch::NoteName sharp = std::string(letter) + "#" + name.back();
    // at() throws std::out_of_range if the table lacks this sharp.
    circles.push_back({sharp, notes.NOTE_FREQS.at(sharp), std::string(BLACK_COLOR), disc, BLACK_OUTLINE});
  }
  return circles;
}

const Circle* find_circle(const Circles& circles, int handle) {
  if (handle < 1 || static_cast<std::size_t>(handle) > circles.size()) return nullptr;
  return &circles[static_cast<std::size_t>(handle - 1)];
}

int circle_of(const Circles& circles, std::string_view note) {
  for (std::size_t i = 0; i < circles.size(); ++i)
    if (circles[i].note == note) return static_cast<int>(i + 1);
  return 0;
}

std::optional<double> note_circles(const Circles& circles, int handle) {
  const Circle* circle = find_circle(circles, handle);
  return circle ? std::optional(circle->freq) : std::nullopt;
}

// The view points into the table's own string, so it must not outlive the table.
std::optional<std::string_view> circle_colors(const Circles& circles, int handle) {
  const Circle* circle = find_circle(circles, handle);
  return circle ? std::optional<std::string_view>(circle->color) : std::nullopt;
}

std::optional<std::uint32_t> color_rgb(std::string_view name) {
  static const std::map<std::string_view, std::uint32_t> values = {
      {"red", 0xFF0000},    {"orange", 0xFFA500}, {"lightblue", 0xADD8E6}, {"green", 0x008000}, {"blue", 0x0000FF},
      {"indigo", 0x4B0082}, {"violet", 0xEE82EE}, {"yellow", 0xFFFF00},    {"white", 0xFFFFFF}, {"black", 0x000000},
  };
  if (auto it = values.find(name); it != values.end()) return it->second;
  return std::nullopt;
}

double distance_to_disc(const Disc& disc, double px, double py) {
  // Clamped, so every point inside or on the rim gives exactly 0, which circle_at compares
  // against.
  return std::max(0.0, std::hypot(px - disc.x, py - disc.y) - disc.r);
}

int nearest_circle(const Circles& circles, double px, double py) {
  int best = 0;
  double best_distance = 0;
  for (std::size_t i = 0; i < circles.size(); ++i) {
    const double d = distance_to_disc(circles[i].disc, px, py);
    // Strict comparison keeps the lowest handle on a tie: where a natural and a sharp overlap,
    // this picks the natural, while circle_at picks the sharp.
    if (!best || d < best_distance) {
      best = static_cast<int>(i + 1);
      best_distance = d;
    }
  }
  return best;
}

int circle_at(const Circles& circles, double px, double py) {
  // Topmost first, as painted.
  for (std::size_t i = circles.size(); i > 0; --i)
    if (distance_to_disc(circles[i - 1].disc, px, py) == 0) return static_cast<int>(i);
  return 0;
}

}  // namespace arc
