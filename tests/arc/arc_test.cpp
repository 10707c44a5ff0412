#include "arc/arc.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QImage>
#include <QTest>
#include <QThread>

namespace {

class DrawnArc : public ::testing::Test {
 protected:
  void SetUp() override { arc::draw_arc(notes, canvas, registries); }

  pitch::NoteTable notes = pitch::generate_notes();
  arc::Canvas canvas;
  arc::Registries registries;
};

TEST_F(DrawnArc, RegistriesFollowDrawingOrder) {
  const auto plan = arc::arc_layout(notes.WHITE_KEYS);
  ASSERT_EQ(registries.note_circles.size(), plan.size());
  ASSERT_EQ(canvas.handles().size(), plan.size());
  std::size_t i = 0;
  for (const auto& [handle, freq] : registries.note_circles) {
    EXPECT_EQ(handle, canvas.handles()[i]);
    EXPECT_EQ(freq, notes.NOTE_FREQS.at(plan[i].note)) << plan[i].note;
    EXPECT_EQ(registries.circle_colors.at(handle), plan[i].color) << plan[i].note;
    EXPECT_DOUBLE_EQ(canvas.disc(handle).x, plan[i].x);
    ++i;
  }
}

TEST_F(DrawnArc, RenderedCentresWearTheirColoursOnBlack) {
  const QImage image = canvas.grab().toImage();
  ASSERT_EQ(image.size(), QSize(arc::CANVAS_WIDTH, arc::CANVAS_HEIGHT));
  for (const auto& [handle, color] : registries.circle_colors) {
    const arc::Disc d = canvas.disc(handle);
    EXPECT_EQ(image.pixelColor(QPointF(d.x, d.y).toPoint()), arc::to_qcolor(color)) << "circle " << handle;
  }
  // Between F4 and G4, between the two arcs, above the arc, and right of the last circle.
  for (QPoint black : {QPoint(660, 300), QPoint(690, 250), QPoint(400, 20), QPoint(1320, 120), QPoint(1499, 359)})
    EXPECT_EQ(image.pixelColor(black), QColor(Qt::black)) << black.x() << "," << black.y();
  // The outline is black: just inside the edge of G4 is darker than its blue centre.
  EXPECT_EQ(image.pixelColor(690, 300 + 24), QColor(Qt::black));
}

TEST_F(DrawnArc, FlashIsWhiteAtOnceThenRegisteredColour) {
  const int g4 = 12;
  ASSERT_EQ(registries.circle_colors.at(g4), "blue");
  QElapsedTimer clock;
  clock.start();
  arc::flash_circle(canvas, registries, g4);
  EXPECT_EQ(canvas.fill(g4), QColor(Qt::white));
  EXPECT_EQ(canvas.grab().toImage().pixelColor(690, 300), QColor(Qt::white));
  QTRY_VERIFY_WITH_TIMEOUT(canvas.fill(g4) != QColor(Qt::white), 2000);
  EXPECT_GE(clock.elapsed(), arc::FLASH_MS);
  EXPECT_EQ(canvas.fill(g4), arc::to_qcolor("blue"));
}

TEST_F(DrawnArc, SecondFlashIsCutShortByTheFirstTimer) {
  const int c3 = 1;
  QElapsedTimer clock;
  clock.start();
  arc::flash_circle(canvas, registries, c3);
  QThread::msleep(100);  // no event processing: the first timer cannot fire yet
  const qint64 second_flash = clock.elapsed();
  arc::flash_circle(canvas, registries, c3);
  QTRY_VERIFY_WITH_TIMEOUT(canvas.fill(c3) != QColor(Qt::white), 2000);
  EXPECT_LT(clock.elapsed() - second_flash, arc::FLASH_MS) << "restored by the first timer, not the second";
  EXPECT_EQ(canvas.fill(c3), arc::to_qcolor("red"));
  QTest::qWait(arc::FLASH_MS + 50);  // the second timer sets the same colour again
  EXPECT_EQ(canvas.fill(c3), arc::to_qcolor("red"));
}

TEST(Flash, UnregisteredHandleRestoresWhite) {
  arc::Canvas bare;
  const arc::Registries empty;
  const int handle = bare.create_circle({50, 50, 10}, Qt::red, 2);
  arc::flash_circle(bare, empty, handle);
  EXPECT_EQ(bare.fill(handle), QColor(Qt::white));
  QTest::qWait(arc::FLASH_MS + 50);
  EXPECT_EQ(bare.fill(handle), QColor(Qt::white));
}

TEST(Canvas, FindClosestUsesDistanceToTheEdge) {
  arc::Canvas canvas;
  EXPECT_EQ(canvas.find_closest({10, 10}), 0);
  const int big = canvas.create_circle({100, 100, 50}, Qt::red, 2);
  const int small = canvas.create_circle({200, 100, 5}, Qt::red, 2);
  EXPECT_EQ(canvas.find_closest({100, 100}), big);
  EXPECT_EQ(canvas.find_closest({170, 100}), big);    // 20 from big's edge, 25 from small's
  EXPECT_EQ(canvas.find_closest({180, 100}), small);  // 30 against 15
  EXPECT_EQ(canvas.find_closest({-1e6, 1e6}), big);
}

}  // namespace
