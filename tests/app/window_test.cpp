/*
 * Checks the shown window from outside: its pixels, its widgets' geometry, its settings and what a
 * screen reader is told. The fixture supplies the instrument and a mapping from canvas to window
 * coordinates, and the tests drive it with key presses, slider values and resizes. Circles are
 * counted on a grabbed picture by a flood fill, so the count rests on what was drawn and not on
 * the canvas's own list. Within a test the steps often build on each other: a key press starts
 * from the value the line before it left.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <deque>

#include "tests/support/shown_window.h"

namespace {

// These tests only look: what a press would play is recorded and never checked.
class Window : public support::ShownWindow {};

// One patch of touching pixels that are not black: on the canvas, one circle.
struct Patch {
  QRect box;
  QColor centre;  // the pixel at the middle of its box
};

// The patches in `area` of `image`, each found by spreading from one lit pixel to its neighbours.
std::vector<Patch> patches_in(const QImage& image, const QRect& area) {
  // One flag for each pixel of the whole image, not just of the area, so the index is y * width +
  // x: in an image 1500 wide, (3, 2) is flag 3003. The area must lie inside the image, which the
  // caller asserts first.
  std::vector<bool> seen(static_cast<std::size_t>(image.width() * image.height()));
  const auto visit = [&](QPoint p) {  // true the first time a lit pixel of the area is met
    if (!area.contains(p) || image.pixelColor(p).value() <= 32) return false;  // black, or nearly: the antialiasing
    const auto at = static_cast<std::size_t>(p.y() * image.width() + p.x());
    if (seen[at]) return false;
    // Marked when met, not when taken from the queue, so a pixel with several lit neighbours is
    // queued once.
    seen[at] = true;
    return true;
  };
  std::vector<Patch> patches;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      if (!visit({x, y})) continue;
      QRect box(x, y, 1, 1);
      for (std::deque<QPoint> todo{{x, y}}; !todo.empty(); todo.pop_front()) {
        const QPoint p = todo.front();
        box |= QRect(p, QSize(1, 1));
        // Only the four side neighbours count as touching; pixels that meet at a corner alone
        // belong to separate patches.
        for (QPoint next : {p + QPoint(1, 0), p - QPoint(1, 0), p + QPoint(0, 1), p - QPoint(0, 1)})
          if (visit(next)) todo.push_back(next);
      }
      patches.push_back({box, image.pixelColor(box.center())});
    }
  return patches;
}

TEST_F(Window, TitleSizeAndInitialSettings) {
  EXPECT_EQ(in.root->windowTitle(), "KELDRAVON");
  EXPECT_EQ(in.root->size(), QSize(1500, 480));
  EXPECT_EQ(in.current_octave.value(), 4);
  EXPECT_DOUBLE_EQ(in.current_volume.value(), 0.4);
  EXPECT_EQ(in.octave_slider->value(), 4);
  EXPECT_EQ(in.volume_slider->value(), 40);
}

TEST_F(Window, ItShowsTwentyTwoLargeCirclesAndFifteenSmallYellowOnes) {
  const QImage shown = in.root->grab().toImage();
  const QRect visible = in.canvas->visibleRegion().boundingRect();  // what the window shows of the canvas
  // The picture is of the whole window, so the visible part of the canvas is moved into window
  // coordinates, its size kept.
  const QRect area(in_window(visible.topLeft()), visible.size());
  ASSERT_TRUE(shown.rect().contains(area));
  int large = 0, small_yellow = 0;
  const std::vector<Patch> patches = patches_in(shown, area);
  for (const Patch& patch : patches) {
    // A circle clipped by the left or right side would have lit pixels in the area's outermost
    // column.
    EXPECT_FALSE(patch.box.left() == area.left() || patch.box.right() == area.right()) << "cut off at the side";
    large += patch.box.width() > 40 && patch.box.height() > 40;
    small_yellow += patch.box.width() < 30 && patch.box.height() < 30 && patch.centre == QColor(Qt::yellow);
  }
  // 22 + 15 = 37, so no patch falls between the two sizes. Two circles that touched would merge
  // into one patch and lower the count.
  EXPECT_EQ(patches.size(), 37u);
  EXPECT_EQ(large, 22);
  EXPECT_EQ(small_yellow, 15);
}

TEST_F(Window, EachSliderRunsBetweenItsEndsAndShowsItsTitleAndValue) {
  // Reads the labels afresh at each call, so a text changed by a key press is seen. contains()
  // compares whole texts: "2" is not found in "0.02".
  const auto shown = [this] {
    QStringList texts;
    for (const QLabel* label : in.root->findChildren<QLabel*>()) texts << label->text();
    return texts;
  };
  EXPECT_TRUE(shown().contains("Octave"));
  EXPECT_TRUE(shown().contains("Volume"));
  // Each slider goes to its far end first and then back, so every key has a distance to move: the
  // octave from 4 to 6 to 2, the volume from 0.4 to 1 to 0.
  const struct {
    QSlider* slider;
    Qt::Key key;
    double setting;
    const char* label;
  } ends[] = {{in.octave_slider, Qt::Key_End, 6, "6"},
              {in.octave_slider, Qt::Key_Home, 2, "2"},
              {in.volume_slider, Qt::Key_End, 1.0, "1.00"},
              {in.volume_slider, Qt::Key_Home, 0.0, "0.00"}};
  for (const auto& end : ends) {
    end.slider->setFocus();
    QTest::keyClick(end.slider, end.key);
    const double setting = end.slider == in.octave_slider ? in.current_octave.value() : in.current_volume.value();
    EXPECT_DOUBLE_EQ(setting, end.setting) << end.label;
    EXPECT_TRUE(shown().contains(end.label)) << end.label;
  }
}

// Each value written differs from the one before it, so a binding that carried nothing across
// would show. The volume slider counts in hundredths: 73 is 0.73, and 0.05 is 5.
TEST_F(Window, SlidersAndSettingsAreBoundBothWays) {
  in.volume_slider->setValue(73);
  EXPECT_DOUBLE_EQ(in.current_volume.value(), 0.73);
  in.current_volume = 0.05;
  EXPECT_EQ(in.volume_slider->value(), 5);
  in.octave_slider->setValue(6);
  EXPECT_EQ(in.current_octave.value(), 6);
  in.current_octave = 2;
  EXPECT_EQ(in.octave_slider->value(), 2);

  // Keys move a focused slider by whole steps and the setting follows.
  in.octave_slider->setFocus();
  QTest::keyClick(in.octave_slider, Qt::Key_Up);
  EXPECT_EQ(in.current_octave.value(), 3);
  in.volume_slider->setFocus();
  // The slider stands at 5 from the setting of 0.05 above, so one step gives 6, or 0.06.
  QTest::keyClick(in.volume_slider, Qt::Key_Right);
  EXPECT_DOUBLE_EQ(in.current_volume.value(), 0.06);
}

TEST_F(Window, LayoutPlacesStripsAroundTheCanvas) {
  const QRect octave = in.octave_slider->geometry();
  EXPECT_GE(octave.left(), 10);
  const QPoint canvas_origin = in_window({0, 0});
  EXPECT_GE(canvas_origin.x(), octave.right() + 10);
  EXPECT_EQ(canvas_origin.y(), 0);
  EXPECT_EQ(in.canvas->size(), QSize(1500, 360));
  const QRect volume = in.volume_slider->geometry();
  EXPECT_GE(volume.left(), canvas_origin.x());
  // bottom() is the last row inside the rectangle, so in a window 480 high the slider may reach
  // row 470.
  EXPECT_LE(volume.bottom(), 480 - 10);
  EXPECT_GE(volume.top(), canvas_origin.y() + 360 + 10);
}

TEST_F(Window, ResizeNeitherMovesNorScalesTheCircles) {
  const QPoint origin = in_window({0, 0});
  const QImage before = in.canvas->grab().toImage();
  for (QSize size : {QSize(2200, 900), QSize(500, 200)}) {
    in.root->resize(size);
    // Lets the event loop deliver the resize and any layout work before the geometry is read.
    QTest::qWait(20);
    EXPECT_EQ(in.root->size(), size) << "the window shrinks and grows freely";
    EXPECT_EQ(in.canvas->size(), QSize(1500, 360));
    EXPECT_EQ(in_window({0, 0}), origin);
    // grab() renders the whole canvas, including what a small window cuts off, so the pictures can
    // be compared at both sizes.
    EXPECT_EQ(in.canvas->grab().toImage(), before);
  }
  // Small: only the canvas's top-left part is on screen; C3 is still where it was.
  const QImage shown = in.root->grab().toImage();
  // The window still has the loop's last size, 500 by 200.
  EXPECT_EQ(shown.pixelColor(in_window({30, 82})), arc::to_qcolor("red"));
}

TEST_F(Window, AScreenReaderFindsAWindowNamedPartsAndTabMovesBetweenTheSliders) {
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(in.root.get());
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->role(), QAccessible::Window) << "announced as a window, not as a bare panel";
  EXPECT_EQ(window->text(QAccessible::Name), "KELDRAVON");
  const struct {
    QWidget* widget;
    QAccessible::Role role;
    const char* name;
  } parts[] = {{in.octave_slider, QAccessible::Slider, "Octave"},
               {in.volume_slider, QAccessible::Slider, "Volume"},
               {in.canvas, QAccessible::Grouping, "Notes"}};
  for (const auto& part : parts) {
    QAccessibleInterface* seen = QAccessible::queryAccessibleInterface(part.widget);
    ASSERT_NE(seen, nullptr) << part.name;
    EXPECT_EQ(seen->role(), part.role) << part.name;
    EXPECT_EQ(seen->text(QAccessible::Name), part.name);
    // Containers may stand in between, so the climb goes on until it meets the window or runs out
    // of parents; a null then fails the comparison.
    QAccessibleInterface* up = seen->parent();
    while (up && up != window) up = up->parent();
    EXPECT_EQ(up, window) << part.name << " is reached from the window";
  }

  in.octave_slider->setFocus();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), in.volume_slider);
  // The second Tab wraps round to the first slider, which shows that no other widget takes a place
  // in the Tab order.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), in.octave_slider);
}

TEST_F(Window, TheWindowWearsTheArcIcon) {
  const QIcon icon = in.root->windowIcon();
  ASSERT_FALSE(icon.isNull());
  const QImage image = icon.pixmap(256, 256).toImage();
  // An icon may hand back a pixmap smaller than the one asked for; the loops below count on 256 by
  // 256.
  EXPECT_EQ(image.size(), QSize(256, 256));
  // Somewhere on the icon are the naturals' colours; its corners are clear.
  bool red = false, yellow = false;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      // The match is exact, alpha included: a blended pixel at an edge does not count, only a
      // fully opaque one of the pure colour.
      red |= image.pixelColor(x, y) == QColor(Qt::red);
      yellow |= image.pixelColor(x, y) == QColor(Qt::yellow);
    }
  EXPECT_TRUE(red);
  EXPECT_TRUE(yellow);
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
}

}  // namespace
