#include "arc/geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

const std::vector<arc::CirclePlan>& default_layout() {
  static const auto plan = arc::arc_layout(pitch::generate_notes().WHITE_KEYS);
  return plan;
}

const arc::CirclePlan& circle_of(std::string_view note) {
  const auto& plan = default_layout();
  return *std::find_if(plan.begin(), plan.end(), [&](const auto& c) { return c.note == note; });
}

struct Position {
  const char* note;
  double x, y, r;
};

class TellingPositions : public ::testing::TestWithParam<Position> {};

TEST_P(TellingPositions, CentreAndRadius) {
  const Position& p = GetParam();
  const arc::CirclePlan& c = circle_of(p.note);
  EXPECT_DOUBLE_EQ(c.x, p.x) << p.note;
  EXPECT_NEAR(c.y, p.y, 1e-9) << p.note;
  EXPECT_DOUBLE_EQ(c.r, p.r) << p.note;
}

INSTANTIATE_TEST_SUITE_P(Arc, TellingPositions,
                         ::testing::Values(Position{"C3", 30, 82.2, 25}, Position{"F4", 630, 298.2, 25},
                                           Position{"G4", 690, 300, 25}, Position{"C6", 1290, 120, 25},
                                           Position{"C#3", 15, 14.87, 14}, Position{"D#3", 105, 47, 14},
                                           Position{"F#4", 615, 198.47, 14}, Position{"G#4", 690, 200, 14},
                                           Position{"A#5", 1185, 102.08, 14}));

TEST(Arc, DrawingOrderIsNaturalsThenSharpsLowToHigh) {
  const auto& plan = default_layout();
  ASSERT_EQ(plan.size(), 37u);
  const pitch::NoteTable table = pitch::generate_notes();
  for (std::size_t i = 0; i < 22; ++i) EXPECT_EQ(plan[i].note, table.WHITE_KEYS[i]);
  const std::vector<std::string> sharps = {"C#3", "D#3", "F#3", "G#3", "A#3", "C#4", "D#4", "F#4",
                                           "G#4", "A#4", "C#5", "D#5", "F#5", "G#5", "A#5"};
  for (std::size_t i = 0; i < sharps.size(); ++i) EXPECT_EQ(plan[22 + i].note, sharps[i]);
}

TEST(Arc, ColoursFollowTheLetterAndSharpsAreYellow) {
  const std::map<char, std::string> by_letter = {{'C', "red"},  {'D', "orange"}, {'E', "lightblue"}, {'F', "green"},
                                                 {'G', "blue"}, {'A', "indigo"}, {'B', "violet"}};
  for (const auto& c : default_layout()) {
    const bool sharp = c.note.find('#') != std::string::npos;
    EXPECT_EQ(c.color, sharp ? "yellow" : by_letter.at(c.note[0])) << c.note;
    EXPECT_DOUBLE_EQ(c.outline_width, sharp ? 1.5 : 2.0) << c.note;
  }
}

TEST(Arc, EverySharpHoversOverItsOwnNatural) {
  for (const auto& c : default_layout()) {
    if (c.note.find('#') == std::string::npos) continue;
    const std::string natural = c.note.substr(0, 1) + c.note.back();
    EXPECT_DOUBLE_EQ(c.x - circle_of(natural).x, arc::black_offsets.at(c.note.substr(0, 1))) << c.note;
    EXPECT_LT(c.y, circle_of(natural).y) << c.note;
  }
}

TEST(Arc, NoTwoCirclesOverlapAndTheNarrowestGapIsAtTheBottom) {
  const auto& plan = default_layout();
  double narrowest = 1e9;
  std::string where;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    for (std::size_t j = i + 1; j < plan.size(); ++j) {
      const double gap = std::hypot(plan[i].x - plan[j].x, plan[i].y - plan[j].y) - plan[i].r - plan[j].r;
      EXPECT_GT(gap, 0) << plan[i].note << " overlaps " << plan[j].note;
      if (gap < narrowest) {
        narrowest = gap;
        where = plan[i].note + "-" + plan[j].note;
      }
    }
  }
  EXPECT_EQ(where, "F4-G4");
  EXPECT_GT(narrowest, 10.0);
  EXPECT_LT(narrowest, 10.1);
}

TEST(Arc, CirclesStayWithinTheirBounds) {
  double left = 1e9, right = -1e9, top = 1e9, bottom = -1e9;
  for (const auto& c : default_layout()) {
    left = std::min(left, c.x - c.r);
    right = std::max(right, c.x + c.r);
    top = std::min(top, c.y - c.r);
    bottom = std::max(bottom, c.y + c.r);
  }
  EXPECT_DOUBLE_EQ(left, 1);
  EXPECT_DOUBLE_EQ(right, 1315);
  EXPECT_NEAR(top, 0.87, 1e-9);
  EXPECT_DOUBLE_EQ(bottom, 325);
}

TEST(Arc, GFourIsTheLowestCircleLeftOfTheMiddle) {
  const auto& plan = default_layout();
  const auto lowest =
      std::max_element(plan.begin(), plan.end(), [](const auto& a, const auto& b) { return a.y < b.y; });
  EXPECT_EQ(lowest->note, "G4");
  EXPECT_LT(lowest->x, 750);
  EXPECT_DOUBLE_EQ(circle_of("G#4").x, lowest->x);
  EXPECT_DOUBLE_EQ(lowest->y - circle_of("G#4").y, 100);
}

struct NearestCase {
  double x, y;
  std::size_t expected;
  const char* why;
};

class Nearest : public ::testing::TestWithParam<NearestCase> {};

TEST_P(Nearest, PicksByDistanceToTheEdge) {
  // A big disc whose edge is nearer than a small disc's centre wins: distance is to the edge.
  const std::vector<arc::Disc> discs = {{0, 0, 50}, {100, 0, 5}, {200, 0, 10}};
  const NearestCase& c = GetParam();
  EXPECT_EQ(arc::nearest_disc(discs, c.x, c.y), c.expected) << c.why;
}

INSTANTIATE_TEST_SUITE_P(Arc, Nearest,
                         ::testing::Values(NearestCase{10, 10, 0, "inside"}, NearestCase{50, 0, 0, "on the edge"},
                                           NearestCase{70, 0, 0, "edge 20 away beats edge 25 away"},
                                           NearestCase{80, 0, 1, "edge 15 away beats edge 30 away"},
                                           NearestCase{147.5, 0, 1, "tie goes to the earlier"},
                                           NearestCase{5000, -5000, 2, "far outside"}));

TEST(Arc, NoDiscsSelectNothing) {
  EXPECT_FALSE(arc::nearest_disc({}, 0, 0).has_value());
}

}  // namespace
