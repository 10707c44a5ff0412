#include "arc/geometry.h"

#include <cmath>

namespace arc {

const std::map<std::string, double, std::less<>> black_offsets = {
    {"C", -15}, {"D", 15}, {"F", -15}, {"G", 0}, {"A", 15},
};

std::vector<CirclePlan> arc_layout(const std::vector<pitch::NoteName>& white_keys) {
  std::vector<CirclePlan> plan;
  const auto n = static_cast<long>(white_keys.size());
  const long center = n / 2;
  for (long i = 0; i < n; ++i) {
    const double dx = static_cast<double>(i - center);
    plan.push_back({white_keys[i], WHITE_SPACING * i + FIRST_X, WHITE_BASELINE - curve_strength * dx * dx, WHITE_RADIUS,
                    std::string(WHITE_COLORS[i % WHITE_COLORS.size()]), WHITE_OUTLINE});
  }
  // The closing natural is the top of the range: no sharp above it.
  for (long i = 0; i + 1 < n; ++i) {
    const std::string_view name = white_keys[i];
    const std::string_view letter = name.substr(0, name.size() - 1);
    const auto offset = black_offsets.find(letter);
    if (offset == black_offsets.end()) continue;
    const double dx = static_cast<double>(i - center);
    plan.push_back({std::string(letter) + "#" + name.back(), WHITE_SPACING * i + FIRST_X + offset->second,
                    BLACK_BASELINE - (curve_strength * BLACK_FLATTENING) * dx * dx - BLACK_LIFT, BLACK_RADIUS,
                    std::string(BLACK_COLOR), BLACK_OUTLINE});
  }
  return plan;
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
  return std::max(0.0, std::hypot(px - disc.x, py - disc.y) - disc.r);
}

std::optional<std::size_t> nearest_disc(const std::vector<Disc>& discs, double px, double py) {
  std::optional<std::size_t> best;
  double best_distance = 0;
  for (std::size_t i = 0; i < discs.size(); ++i) {
    const double d = distance_to_disc(discs[i], px, py);
    if (!best || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace arc
