#include "arc/arc.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>
#include <QTimer>
#include <functional>

namespace {

using namespace std::chrono_literals;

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
  ASSERT_EQ(image.size(), QSize(1500, 360));
  for (const auto& [handle, color] : registries.circle_colors) {
    const arc::Disc d = canvas.disc(handle);
    EXPECT_EQ(image.pixelColor(QPointF(d.x, d.y).toPoint()), arc::to_qcolor(color)) << "circle " << handle;
  }
  // One octave's letters and a sharp, by the CSS values of their colour keywords.
  const struct {
    QPoint centre;
    QRgb rgb;
  } letters[] = {{{30, 82}, 0xFF0000},   {{90, 120}, 0xFFA500},  {{150, 152}, 0xADD8E6}, {{210, 185}, 0x008000},
                 {{270, 212}, 0x0000FF}, {{330, 235}, 0x4B0082}, {{390, 255}, 0xEE82EE}, {{15, 15}, 0xFFFF00}};
  for (const auto& letter : letters)
    EXPECT_EQ(image.pixel(letter.centre) & 0xFFFFFF, letter.rgb) << letter.centre.x() << "," << letter.centre.y();
  // Between F4 and G4, between the two arcs, above the arc, and right of the last circle.
  for (QPoint black : {QPoint(660, 300), QPoint(690, 250), QPoint(400, 20), QPoint(1320, 120), QPoint(1499, 359)})
    EXPECT_EQ(image.pixelColor(black), QColor(Qt::black)) << black.x() << "," << black.y();
  // The outline is black: just inside the edge of G4 is darker than its blue centre.
  EXPECT_EQ(image.pixelColor(690, 300 + 24), QColor(Qt::black));
}

// Flash times are judged against one-shot timers started right after the flash: timers fall due
// in the order of their deadlines, so a loaded machine delays both alike and never reorders them.
struct Probe {
  int after_ms;
  std::function<void()> look;
};

void run_probes(const std::vector<Probe>& probes) {
  int done = 0;
  for (const Probe& probe : probes)
    QTimer::singleShot(probe.after_ms, Qt::PreciseTimer, [&done, look = probe.look] {
      look();
      ++done;
    });
  EXPECT_TRUE(support::eventually([&] { return done == static_cast<int>(probes.size()); }, 5s));
}

TEST_F(DrawnArc, AFlashIsWhiteForAHundredAndFiftyMilliseconds) {
  const int g4 = 12;
  ASSERT_EQ(registries.circle_colors.at(g4), "blue");
  arc::flash_circle(canvas, registries, g4);
  EXPECT_EQ(canvas.fill(g4), QColor(Qt::white));
  // The probes' timers start with the flash's: the grab can take tens of milliseconds on a slow
  // machine, and times counted from after it would land late.
  QColor shown, at_120, at_150;
  run_probes({{0, [&] { shown = canvas.grab().toImage().pixelColor(690, 300); }},
              {120, [&] { at_120 = canvas.fill(g4); }},
              {150, [&] { at_150 = canvas.fill(g4); }}});
  EXPECT_EQ(shown, QColor(Qt::white));
  EXPECT_EQ(at_120, QColor(Qt::white)) << "still white 120 ms after the flash";
  EXPECT_EQ(at_150, arc::to_qcolor("blue")) << "its colour back 150 ms after the flash";
}

TEST_F(DrawnArc, SecondFlashIsCutShortByTheFirstTimer) {
  const int c3 = 1;
  arc::flash_circle(canvas, registries, c3);
  QColor at_150, at_250;
  run_probes({{100,
               [&] {
                 arc::flash_circle(canvas, registries, c3);
                 // The second flash's own timer is due at 250 ms; this probe falls due just after it.
                 QTimer::singleShot(150, Qt::PreciseTimer, [&] { at_250 = canvas.fill(c3); });
               }},
              {150, [&] { at_150 = canvas.fill(c3); }}});
  EXPECT_EQ(at_150, arc::to_qcolor("red")) << "restored by the first timer, 50 ms into the second flash";
  ASSERT_TRUE(support::eventually([&] { return at_250.isValid(); }, 5s));
  EXPECT_EQ(at_250, arc::to_qcolor("red")) << "the second timer sets the same colour again";
}

TEST(Flash, UnregisteredHandleRestoresWhite) {
  arc::Canvas bare;
  const arc::Registries empty;
  const int handle = bare.create_circle({50, 50, 10}, Qt::red, 2);
  arc::flash_circle(bare, empty, handle);
  EXPECT_EQ(bare.fill(handle), QColor(Qt::white));
  QTest::qWait(250);
  EXPECT_EQ(bare.fill(handle), QColor(Qt::white));
}

// Which disc is nearest is the geometry's; the canvas adds handles and the circle under a point.
TEST(Canvas, PointsSelectCirclesByHandle) {
  arc::Canvas canvas;
  EXPECT_EQ(canvas.find_closest({10, 10}), 0);
  EXPECT_EQ(canvas.circle_at({10, 10}), 0);
  const int first = canvas.create_circle({100, 100, 50}, Qt::red, 2);
  const int second = canvas.create_circle({200, 100, 5}, Qt::red, 2);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(canvas.find_closest({180, 100}), second);
  EXPECT_EQ(canvas.find_closest({-1e6, 1e6}), first);
  EXPECT_EQ(canvas.circle_at({200, 104}), second);
  EXPECT_EQ(canvas.circle_at({200, 106}), 0) << "near a circle is not on it";
  EXPECT_EQ(canvas.circle_at({150, 100}), first) << "on the edge";
}

}  // namespace
