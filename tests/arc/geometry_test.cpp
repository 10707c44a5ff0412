/*
 * Checks where the note circles of the arc sit, how they are ordered and coloured, and which
 * circle a point selects. The layout tests share one table of circles, built on first use and read
 * whole or through a lookup of a single note's disc. The selection tests use a hand-made row of
 * three circles instead, so the expected distances are easy to work out. A circle's handle is its
 * index plus one, with 0 for none, and y grows downwards.
 */
#include "arc/geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>

namespace {

// The layout is computed on the first call and kept, so references into it stay valid while the
// tests run.
const arc::Circles& default_layout() {
  static const arc::Circles circles = arc::arc_layout(pitch::generate_notes());
  return circles;
}

const arc::Disc& disc_of(std::string_view note) {
  // A handle is one more than the index. A handle of 0 would turn into a huge index here, and at()
  // would throw instead of reading out of bounds.
  return default_layout().at(static_cast<std::size_t>(arc::circle_of(default_layout(), note) - 1)).disc;
}

struct Position {
  const char* note;
  double x, y, r;
};

void PrintTo(const Position& p, std::ostream* out) {
  *out << p.note << " at (" << p.x << ", " << p.y << "), r " << p.r;
}

class TellingPositions : public ::testing::TestWithParam<Position> {};

TEST_P(TellingPositions, CentreAndRadius) {
  const Position& p = GetParam();
  const arc::Disc& c = disc_of(p.note);
  EXPECT_DOUBLE_EQ(c.x, p.x) << p.note;
  // y gets a wider tolerance than x and r, which must agree to within a few units in the last
  // place.
  EXPECT_NEAR(c.y, p.y, 1e-9) << p.note;
  EXPECT_DOUBLE_EQ(c.r, p.r) << p.note;
}

INSTANTIATE_TEST_SUITE_P(Arc, TellingPositions,
                         ::testing::Values(Position{"C3", 30, 82.2, 25}, Position{"F4", 630, 298.2, 25},
                                           Position{"G4", 690, 300, 25}, Position{"C6", 1290, 120, 25},
                                           Position{"C#3", 15, 14.87, 14}, Position{"D#3", 105, 47, 14},
                                           Position{"F#4", 615, 198.47, 14}, Position{"G#4", 690, 200, 14},
                                           Position{"A#5", 1185, 102.08, 14}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so C#3 becomes Csharp3.
                           return std::regex_replace(info.param.note, std::regex("#"), "sharp");
                         });

TEST(Arc, DrawingOrderIsNaturalsThenSharpsLowToHigh) {
  const auto& plan = default_layout();
  ASSERT_EQ(plan.size(), 37u);
  const pitch::NoteTable table = pitch::generate_notes();
  // The 22 naturals fill indices 0 to 21, so the 15 sharps start at index 22 and end at 36.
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
    // Dropping the sharp sign turns C#3 into C3. The offsets are keyed by the letter alone, so C#3
    // at x 15 and C3 at x 30 need -15 under C.
    const std::string natural = c.note.substr(0, 1) + c.note.back();
    EXPECT_DOUBLE_EQ(c.disc.x - disc_of(natural).x, arc::black_offsets.at(c.note.substr(0, 1))) << c.note;
    EXPECT_LT(c.disc.y, disc_of(natural).y) << c.note;
  }
}

TEST(Arc, NoTwoCirclesOverlapAndTheNarrowestGapIsAtTheBottom) {
  const auto& plan = default_layout();
  double narrowest = 1e9;
  std::string where;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    for (std::size_t j = i + 1; j < plan.size(); ++j) {
      const arc::Disc &a = plan[i].disc, &b = plan[j].disc;
      // Distance between the centres less both radii. F4 and G4 lie 60 apart across and 1.8 apart
      // down, so about 60.03 - 50 leaves 10.03. A negative result means overlap.
      const double gap = std::hypot(a.x - b.x, a.y - b.y) - a.r - b.r;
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

TEST(Arc, EveryCircleLiesWithinTheArcsBoundsOnTheCanvas) {
  // The arc spans x = 1 to 1315 and y = 0.87 to 325 (the telling positions reach each bound); the
  // canvas holds all of it.
  constexpr double LEFT = 1, RIGHT = 1315, TOP = 0.87, BOTTOM = 325, SLACK = 1e-9;
  for (const auto& c : default_layout()) {
    const arc::Disc& d = c.disc;
    // The slack absorbs rounding for circles that touch a bound exactly: C#3 reaches 15 - 14 = 1
    // on the left, and 14.87 - 14 may not come out as precisely 0.87.
    EXPECT_GE(d.x - d.r, LEFT - SLACK) << c.note;
    EXPECT_LE(d.x + d.r, RIGHT + SLACK) << c.note;
    EXPECT_GE(d.y - d.r, TOP - SLACK) << c.note;
    EXPECT_LE(d.y + d.r, BOTTOM + SLACK) << c.note;
  }
  EXPECT_LE(RIGHT, arc::CANVAS_WIDTH);
  EXPECT_LE(BOTTOM, arc::CANVAS_HEIGHT);
}

TEST(Arc, GFourIsTheLowestCircleLeftOfTheMiddle) {
  const auto& plan = default_layout();
  const auto lowest =
      std::max_element(plan.begin(), plan.end(), [](const auto& a, const auto& b) { return a.disc.y < b.disc.y; });
  EXPECT_EQ(lowest->note, "G4");
  EXPECT_LT(lowest->disc.x, 750);
  EXPECT_DOUBLE_EQ(disc_of("G#4").x, lowest->disc.x);
  EXPECT_DOUBLE_EQ(lowest->disc.y - disc_of("G#4").y, 100);
}

// Three circles in a row: a big one, a small one and a middling one, handles 1, 2 and 3.
const arc::Circles& row() {
  static const arc::Circles circles = {{"big", 100, "red", {0, 0, 50}, 2},
                                       {"small", 200, "red", {100, 0, 5}, 2},
                                       {"far", 300, "red", {200, 0, 10}, 2}};
  return circles;
}

struct NearestCase {
  double x, y;
  int nearest;  // handle
  int under;    // handle of the circle the point is on; 0 if none
  const char* why;
};

void PrintTo(const NearestCase& c, std::ostream* out) {
  *out << "(" << c.x << ", " << c.y << "): " << c.why;
}

class Nearest : public ::testing::TestWithParam<NearestCase> {};

TEST_P(Nearest, PicksByDistanceToTheEdge) {
  // A big circle whose edge is nearer than a small circle's centre wins: distance is to the edge.
  const NearestCase& c = GetParam();
  // For x = 147.5 the small circle's edge is 47.5 - 5 = 42.5 away and the far one's 52.5 - 10 =
  // 42.5, so the earlier handle, 2, is expected. A point exactly on an edge counts as being on the
  // circle.
  EXPECT_EQ(arc::nearest_circle(row(), c.x, c.y), c.nearest) << c.why;
  EXPECT_EQ(arc::circle_at(row(), c.x, c.y), c.under) << c.why;
}

INSTANTIATE_TEST_SUITE_P(Arc, Nearest,
                         ::testing::Values(NearestCase{10, 10, 1, 1, "inside"}, NearestCase{50, 0, 1, 1, "on the edge"},
                                           NearestCase{70, 0, 1, 0, "edge 20 away beats edge 25 away"},
                                           NearestCase{80, 0, 2, 0, "edge 15 away beats edge 30 away"},
                                           NearestCase{100, 4, 2, 2, "inside the small one"},
                                           NearestCase{147.5, 0, 2, 0, "tie goes to the earlier"},
                                           NearestCase{5000, -5000, 3, 0, "far outside"}),
                         [](const auto& info) {
                           return std::regex_replace(info.param.why, std::regex("[^A-Za-z0-9]"), "_");
                         });

TEST(Arc, AnEmptyTableSelectsNothing) {
  // Handles start at 1, so 0 can stand for no circle when there is none to choose from.
  EXPECT_EQ(arc::nearest_circle({}, 0, 0), 0);
  EXPECT_EQ(arc::circle_at({}, 0, 0), 0);
}

}  // namespace
