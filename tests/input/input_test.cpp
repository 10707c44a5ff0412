// Presses and key strokes delivered by Qt Test to the real window, and which notes they ask for
// and which circles they flash.
#include "input/input.h"

#include <gtest/gtest.h>

#include <QTest>
#include <map>
#include <regex>

#include "tests/support/shown_window.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;

// Adds canvas clicks to the shared window fixture. The tests then compare the notes asked for,
// gathered in played, and the circles that are white.
class Input : public support::ShownWindow {
 protected:
  void click(QPoint canvas_point, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mouseClick(in.canvas, button, Qt::NoModifier, canvas_point);
  }
};

struct KeyCase {
  char key;
  const char* note;
};

// "x_C4", "comma_B4", "2_Csharp5": the key, then the note.
std::string case_name(const KeyCase& c) {
  // Comma and dot are not allowed in a GoogleTest name, so they are spelt out.
  const std::map<char, std::string> spelt = {{',', "comma"}, {'.', "dot"}};
  const std::string key = spelt.contains(c.key) ? spelt.at(c.key) : std::string(1, c.key);
  return key + "_" + std::regex_replace(c.note, std::regex("#"), "sharp");
}

void PrintTo(const KeyCase& c, std::ostream* out) {
  *out << "'" << c.key << "' plays " << c.note;
}

// The fixture is already a GoogleTest test class, so only the parameter interface is mixed in;
// TestWithParam would bring in a second test base.
class EveryKey : public Input, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(EveryKey, PlaysItsNoteAndFlashesItsCircle) {
  const KeyCase& c = GetParam();
  QTest::keyClick(in.root.get(), c.key);
  ASSERT_EQ(played.size(), 1u) << c.key;
  EXPECT_EQ(played[0], freq_of(c.note)) << c.key;
  const int circle = circle_of(c.note);
  ASSERT_NE(circle, 0);
  EXPECT_TRUE(is_white(circle)) << c.key;
  // Exactly one white circle means no other circle flashed along with the right one.
  EXPECT_EQ(white_circles(), 1);
}

// Two keys play C5, dot and q, so the 26 cases cover 25 notes. The key comes first in the name and
// keeps dot_C5 and q_C5 apart.
INSTANTIATE_TEST_SUITE_P(Keys, EveryKey,
                         ::testing::Values(KeyCase{'x', "C4"}, KeyCase{'c', "D4"}, KeyCase{'v', "E4"},
                                           KeyCase{'b', "F4"}, KeyCase{'n', "G4"}, KeyCase{'m', "A4"},
                                           KeyCase{',', "B4"}, KeyCase{'.', "C5"}, KeyCase{'d', "C#4"},
                                           KeyCase{'f', "D#4"}, KeyCase{'h', "F#4"}, KeyCase{'j', "G#4"},
                                           KeyCase{'k', "A#4"}, KeyCase{'q', "C5"}, KeyCase{'w', "D5"},
                                           KeyCase{'e', "E5"}, KeyCase{'r', "F5"}, KeyCase{'t', "G5"},
                                           KeyCase{'y', "A5"}, KeyCase{'u', "B5"}, KeyCase{'i', "C6"},
                                           KeyCase{'2', "C#5"}, KeyCase{'3', "D#5"}, KeyCase{'5', "F#5"},
                                           KeyCase{'6', "G#5"}, KeyCase{'7', "A#5"}),
                         [](const auto& info) { return case_name(info.param); });

TEST_F(Input, EveryCircleCentrePlaysThatCircle) {
  // Without this check an empty table would let the loop pass with nothing tested.
  ASSERT_EQ(in.circles.size(), 37u);
  for (const arc::Circle& circle : in.circles) {
    played.clear();
    // Rounding to a whole pixel moves the point by at most half a pixel each way, far inside even
    // the smaller radius of 14.
    click(QPointF(circle.disc.x, circle.disc.y).toPoint());
    ASSERT_EQ(played.size(), 1u) << circle.note;
    EXPECT_EQ(played[0], freq_of(circle.note)) << circle.note;
    // Only this circle is checked, not the number of white ones, since circles pressed earlier may
    // still be flashing.
    EXPECT_TRUE(is_white(circle_of(circle.note))) << circle.note;
  }
}

TEST_F(Input, PressesAwayFromTheArcPlayTheNearestCircle) {
  in.root->resize(1700, 500);  // the whole canvas on screen, corners included
  // Lets the event loop handle the resize before the first press.
  QTest::qWait(20);
  // (QTest reads the point (0, 0) as "the widget's centre", hence (0, 1) for that corner.)
  const struct {
    QPoint at;
    const char* note;
  } cases[] = {
      {{0, 1}, "C#3"},    {{1499, 0}, "C6"},  {{0, 359}, "E3"},    {{1499, 359}, "C6"},
      {{660, 300}, "G4"}, {{750, 250}, "A4"}, {{700, 120}, "G#4"}, {{1400, 120}, "C6"},
  };
  // The closest call is (660, 300): G4's edge is 30 - 25 = 5 away and F4's about 30.05 - 25 =
  // 5.05, so G4 wins by a twentieth of a pixel.
  for (const auto& c : cases) {
    played.clear();
    click(c.at);
    ASSERT_EQ(played.size(), 1u) << c.at.x() << "," << c.at.y();
    EXPECT_EQ(played[0], freq_of(c.note)) << c.at.x() << "," << c.at.y();
  }
}

TEST_F(Input, APressBesideALargeCircleAndASmallOnePlaysTheOneWhoseEdgeIsNearer) {
  // Each point lies between a natural (radius 25) and the sharp above it (radius 14), nearer the
  // sharp's centre but nearer the natural's edge: distance is measured to the edge.
  const struct {
    QPoint at;
    const char* note;
    // The circle that a comparison by centres would pick. It is used only to word the failure
    // message.
    const char* not_note;
  } cases[] = {
      {{690, 247}, "G4", "G#4"},  // centres 53 and 47 away, edges 28 and 33
      {{22, 46}, "C3", "C#3"},    // centres 37.1 and 31.9 away, edges 12.1 and 17.9
  };
  for (const auto& c : cases) {
    played.clear();
    click(c.at);
    ASSERT_EQ(played.size(), 1u) << c.at.x() << "," << c.at.y();
    EXPECT_EQ(played[0], freq_of(c.note)) << c.at.x() << "," << c.at.y() << " played "
                                          << (played[0] == freq_of(c.not_note) ? c.not_note : "another note");
    EXPECT_TRUE(is_white(circle_of(c.note))) << c.note;
  }
}

TEST_F(Input, OnlyTheLeftButtonOnTheCanvasPlays) {
  click({690, 300}, Qt::RightButton);
  click({690, 300}, Qt::MiddleButton);
  // Without a position QTest clicks the middle of the widget. The sliders sit in the same window,
  // but a press on them must not ask for a note.
  QTest::mouseClick(in.volume_slider, Qt::LeftButton);
  QTest::mouseClick(in.octave_slider, Qt::LeftButton);
  EXPECT_TRUE(played.empty());
  EXPECT_EQ(white_circles(), 0);
}

TEST_F(Input, AQuickSecondClickPlaysOnceMore) {
  // Fast enough for Qt to call it a double click: still exactly one note per press.
  QTest::mouseClick(in.canvas, Qt::LeftButton, Qt::NoModifier, {690, 300});
  // The circle may still be white from the first press, which must not swallow the second note.
  QTest::mouseClick(in.canvas, Qt::LeftButton, Qt::NoModifier, {690, 300});
  EXPECT_EQ(played.size(), 2u);
}

TEST_F(Input, ShiftAndCapsLockPlayTheSameNote) {
  QTest::keyClick(in.root.get(), Qt::Key_X, Qt::ShiftModifier);      // text "X"
  // Qt has no Caps Lock modifier, so the event is built by hand with the capital as its text and
  // no modifier.
  QKeyEvent caps(QEvent::KeyPress, Qt::Key_Q, Qt::NoModifier, "Q");  // Caps Lock gives text "Q"
  QApplication::sendEvent(in.root.get(), &caps);
  EXPECT_EQ(played, (std::vector<double>{freq_of("C4"), freq_of("C5")}));
}

TEST_F(Input, DotAndQFlashTheSameCircle) {
  QTest::keyClick(in.root.get(), '.');
  QTest::keyClick(in.root.get(), 'q');
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0], played[1]);
  EXPECT_EQ(white_circles(), 1);
}

TEST_F(Input, KeysOutsideTheTablePlayNothing) {
  for (const char* text : {"a", "z", "1", "0", "8", "#", " ", "ä", "ж", "é", "xx", ""}) {
    // The key code is unknown, so the text is all there is to match. It must match as a whole: xx
    // plays nothing although x does.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString::fromUtf8(text));
    QApplication::sendEvent(in.root.get(), &press);
  }
  for (Qt::Key key : {Qt::Key_Shift, Qt::Key_Control, Qt::Key_Left, Qt::Key_F1}) QTest::keyClick(in.root.get(), key);
  QKeyEvent dead_key(QEvent::KeyPress, Qt::Key_Dead_Acute, Qt::NoModifier, "");
  QApplication::sendEvent(in.root.get(), &dead_key);
  EXPECT_TRUE(played.empty());
  EXPECT_EQ(white_circles(), 0);
}

TEST_F(Input, AFocusedSliderStillPlaysAndStillMoves) {
  in.volume_slider->setFocus();
  QTest::keyClick(in.volume_slider, 'n');
  EXPECT_EQ(played, std::vector<double>{freq_of("G4")});
  QTest::keyClick(in.volume_slider, Qt::Key_Right);
  EXPECT_DOUBLE_EQ(in.current_volume.value(), 0.41);
  EXPECT_EQ(played.size(), 1u) << "the arrow only moves the slider";

  in.octave_slider->setFocus();
  QTest::keyClick(in.octave_slider, '2');
  QTest::keyClick(in.octave_slider, Qt::Key_Down);
  // The list still ends at C#5, so the Down key moved the octave without asking for a note.
  EXPECT_EQ(played, (std::vector<double>{freq_of("G4"), freq_of("C#5")}));
  EXPECT_EQ(in.current_octave.value(), 3);
}

TEST_F(Input, AutoRepeatPlaysEveryPressAndReleasesNothing) {
  for (int i = 0; i < 3; ++i) {
    // The first press is an ordinary one and the next two are marked as repeats, giving three
    // notes in all.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_N, Qt::NoModifier, "n", /*autorep=*/i > 0);
    QApplication::sendEvent(in.root.get(), &repeat);
  }
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_N, Qt::NoModifier, "n");
  QApplication::sendEvent(in.root.get(), &release);
  EXPECT_EQ(played.size(), 3u);
}

TEST_F(Input, TheOctaveSliderChangesNoNote) {
  for (int octave : {2, 6}) {
    in.octave_slider->setValue(octave);
    // Cleared after the slider moves, so the list holds just the key's note followed by the
    // click's.
    played.clear();
    QTest::keyClick(in.root.get(), 'x');
    click({30, 82});
    EXPECT_EQ(played, (std::vector<double>{freq_of("C4"), freq_of("C3")})) << "octave " << octave;
  }
}

TEST_F(Input, FlashesEndAndTheHandlersReturnAtOnce) {
  QElapsedTimer clock;
  clock.start();
  // A std::string is used because looping over the bare literal would also send its terminating
  // null character.
  for (char key : std::string("xcvbnm,.")) QTest::keyClick(in.root.get(), key);
  // Far below what waiting out the flashes would take (8 x 150 ms), and far above a slow build's
  // time for eight clicks.
  EXPECT_LT(clock.elapsed(), 600);
  // The eight keys play eight different notes, C4 to C5, so eight circles are white at once,
  // provided the first flash has not yet ended.
  EXPECT_EQ(white_circles(), 8);
  EXPECT_TRUE(support::eventually([&] { return white_circles() == 0; }, 2s));
}

}  // namespace
