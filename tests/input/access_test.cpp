// Beyond the mouse and the keys: circle names on hover, the circles as buttons for assistive
// technology, and chords played with several fingers on a touchscreen.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QTest>
#include <QToolTip>

#include "input/input.h"
#include "tests/support/shown_window.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;

class Access : public support::ShownWindow {
 protected:
  // The tooltip a rest of the pointer at `canvas_point` brings up; empty when none shows.
  QString tooltip_at(QPoint canvas_point) {
    QToolTip::hideText();  // a tip lingers a moment after it is told to go
    EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000));
    QHelpEvent rest(QEvent::ToolTip, canvas_point, in.canvas->mapToGlobal(canvas_point));
    QApplication::sendEvent(in.canvas, &rest);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
  }

  QAccessibleInterface* notes() const { return QAccessible::queryAccessibleInterface(in.canvas); }
};

TEST_F(Access, RestingOnACircleNamesItsNoteAndItsKeys) {
  const struct {
    QPoint at;
    const char* tip;
  } cases[] = {
      {{750, 297}, "A4 — key m"},         // a natural one key plays
      {{870, 273}, "C5 — keys . and q"},  // two keys play C5
      {{615, 198}, "F#4 — key h"},        // a sharp
      {{150, 140}, "E3"},                 // octave 3: no key
      {{1290, 120}, "C6 — key i"},        // the highest note
      {{160, 158}, "E3"},                 // on the edge, not the centre
      {{400, 20}, ""},                    // black space above the arc
      {{710, 320}, ""},                   // inside G4's box, outside its circle
      {{1400, 300}, ""},                  // right of the arc
  };
  for (const auto& c : cases) EXPECT_EQ(tooltip_at(c.at), QString::fromUtf8(c.tip)) << c.at.x() << "," << c.at.y();
  EXPECT_TRUE(played.empty()) << "a name is only shown, never played";
  EXPECT_EQ(white_circles(), 0);
}

TEST_F(Access, ThePointerRestingOnTheCanvasBringsUpTheTip) {
  QTest::mouseMove(in.canvas, {690, 300});  // G4
  EXPECT_TRUE(support::eventually([] { return QToolTip::text() == "G4 — key n"; }, 5s)) << QToolTip::text().toStdString();
  EXPECT_TRUE(QToolTip::isVisible());
  // Moving off the circle onto black space takes the name away.
  QTest::mouseMove(in.canvas, {690, 250});
  EXPECT_TRUE(support::eventually([] { return !QToolTip::isVisible(); }, 5s));
}

TEST_F(Access, EveryCircleIsANamedButtonInDrawingOrder) {
  QAccessibleInterface* canvas = notes();
  ASSERT_NE(canvas, nullptr);
  EXPECT_EQ(canvas->text(QAccessible::Name), "Notes");
  ASSERT_EQ(canvas->childCount(), 37);
  std::vector<std::string> order(in.notes.WHITE_KEYS.begin(), in.notes.WHITE_KEYS.end());
  for (const char* sharp :
       {"C#3", "D#3", "F#3", "G#3", "A#3", "C#4", "D#4", "F#4", "G#4", "A#4", "C#5", "D#5", "F#5", "G#5", "A#5"})
    order.push_back(sharp);
  for (int i = 0; i < 37; ++i) {
    QAccessibleInterface* circle = canvas->child(i);
    ASSERT_NE(circle, nullptr) << i;
    EXPECT_EQ(circle->role(), QAccessible::Button) << i;
    EXPECT_EQ(circle->text(QAccessible::Name).section(" — ", 0, 0).toStdString(), order[i]) << i;
    EXPECT_EQ(circle->parent(), canvas) << i;
    EXPECT_EQ(canvas->indexOfChild(circle), i);
    EXPECT_EQ(canvas->child(i), circle) << "asked twice, the same child";
    ASSERT_NE(circle->actionInterface(), nullptr) << i;
    EXPECT_EQ(circle->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
  }
  EXPECT_EQ(canvas->child(14)->text(QAccessible::Name), "C5 — keys . and q");
  EXPECT_EQ(canvas->child(29)->text(QAccessible::Name), "F#4 — key h");
  EXPECT_EQ(canvas->child(37), nullptr);
}

TEST_F(Access, EachButtonStandsWhereItsCircleIsOnScreen) {
  const struct {
    int child;
    double x, y, r;
  } cases[] = {{0, 30, 82.2, 25}, {11, 690, 300, 25}, {21, 1290, 120, 25}, {22, 15, 14.87, 14}, {36, 1185, 102.08, 14}};
  QAccessibleInterface* canvas = notes();
  for (const auto& c : cases) {
    const QRect box = canvas->child(c.child)->rect();
    const QPointF centre = in.canvas->mapToGlobal(QPointF(c.x, c.y));
    EXPECT_NEAR(box.x() + box.width() / 2.0, centre.x(), 1) << c.child;
    EXPECT_NEAR(box.y() + box.height() / 2.0, centre.y(), 1) << c.child;
    EXPECT_NEAR(box.width(), 2 * c.r, 1) << c.child;
    EXPECT_NEAR(box.height(), 2 * c.r, 1) << c.child;
    const QPoint inside = centre.toPoint();
    EXPECT_EQ(canvas->childAt(inside.x(), inside.y()), canvas->child(c.child)) << c.child;
  }
  const QPoint black = in.canvas->mapToGlobal(QPoint(400, 20));
  EXPECT_EQ(canvas->childAt(black.x(), black.y()), nullptr);
}

TEST_F(Access, PressingAButtonPlaysAndFlashesAsALeftPressDoes) {
  QAccessibleInterface* a4 = notes()->child(12);
  ASSERT_EQ(a4->text(QAccessible::Name), "A4 — key m");
  a4->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(played, std::vector<double>{freq_of("A4")});
  EXPECT_TRUE(is_white(circle_of("A4")));
  EXPECT_EQ(white_circles(), 1);

  QTest::mouseClick(in.canvas, Qt::LeftButton, Qt::NoModifier, {750, 297});
  EXPECT_EQ(played, (std::vector<double>{freq_of("A4"), freq_of("A4")}));
  EXPECT_EQ(white_circles(), 1);
}

class Touch : public Access {
 protected:
  // One screen for the whole binary: Qt keeps every registered device until it exits.
  static QPointingDevice* screen() {
    static QPointingDevice* device = QTest::createTouchDevice(QInputDevice::DeviceType::TouchScreen);
    return device;
  }
  // The offscreen screen is 800 pixels wide: a touch that starts a sequence must land left of
  // canvas x = 735 for Qt to find the window under it.
  auto touch() { return QTest::touchEvent(in.canvas, screen()); }

  // Lets anything Qt made of the touches (a mouse press) arrive before counting.
  void settle() { QTest::qWait(50); }
};

TEST_F(Touch, TwoFingersAtOncePlayAChord) {
  touch().press(0, {690, 300}).press(1, {870, 273});  // G4 and C5
  EXPECT_EQ(played, (std::vector<double>{freq_of("G4"), freq_of("C5")}));
  EXPECT_TRUE(is_white(circle_of("G4")));
  EXPECT_TRUE(is_white(circle_of("C5")));
  touch().move(0, {695, 305}).stationary(1);
  touch().release(0, {695, 305}).release(1, {870, 273});
  settle();
  EXPECT_EQ(played.size(), 2u);
}

TEST_F(Touch, AFingerAddedToAHeldOnePlaysOnlyItsOwnNote) {
  touch().press(0, {30, 82});                   // C3
  touch().stationary(0).press(1, {1290, 120});  // C6
  touch().release(0, {30, 82}).stationary(1);
  touch().release(1, {1290, 120});
  settle();
  EXPECT_EQ(played, (std::vector<double>{freq_of("C3"), freq_of("C6")}));
}

TEST_F(Touch, AMovingFingerPlaysOnce) {
  touch().press(0, {690, 300});  // G4
  for (int x = 700; x <= 900; x += 20) touch().move(0, {x, 290});
  touch().release(0, {900, 290});
  settle();
  EXPECT_EQ(played, std::vector<double>{freq_of("G4")});
}

TEST_F(Touch, ASingleTapPlaysOnceAndTheMouseStillPlaysOnce) {
  touch().press(0, {630, 298});  // F4
  touch().release(0, {630, 298});
  settle();
  EXPECT_EQ(played, std::vector<double>{freq_of("F4")});
  // Where a touch reaches the canvas as a mouse press that Qt made of it, the press stays silent.
  QMouseEvent made(QEvent::MouseButtonPress, QPointF(630, 298), in.canvas->mapToGlobal(QPointF(630, 298)),
                   Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, screen());
  QApplication::sendEvent(in.canvas, &made);
  EXPECT_EQ(played.size(), 1u);
  QTest::mouseClick(in.canvas, Qt::LeftButton, Qt::NoModifier, {690, 300});
  settle();
  EXPECT_EQ(played, (std::vector<double>{freq_of("F4"), freq_of("G4")}));
}

}  // namespace
