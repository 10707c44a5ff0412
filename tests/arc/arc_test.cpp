#include "arc/arc.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTimer>
#include <functional>
#include <set>

namespace {

using namespace std::chrono_literals;

class DrawnArc : public ::testing::Test {
 protected:
  const pitch::NoteTable notes = pitch::generate_notes();
  const arc::Circles circles = arc::arc_layout(notes);
  arc::Canvas canvas{circles};
};

TEST_F(DrawnArc, EveryNoteHasOneCircleAndTheRegistriesReadItByHandle) {
  ASSERT_EQ(circles.size(), notes.NOTE_FREQS.size());
  std::set<int> handles;
  for (const auto& [note, freq] : notes.NOTE_FREQS) {
    const int handle = arc::circle_of(circles, note);
    ASSERT_NE(handle, 0) << note;
    EXPECT_TRUE(handles.insert(handle).second) << note << " shares its circle";
    EXPECT_EQ(arc::note_circles(circles, handle), freq) << note;
    const std::string_view color = *arc::circle_colors(circles, handle);
    EXPECT_EQ(canvas.fill(handle), arc::to_qcolor(color)) << note;
    const arc::Disc& d = circles[static_cast<std::size_t>(handle - 1)].disc;
    EXPECT_EQ(canvas.circle_rect(handle), QRectF(d.x - d.r, d.y - d.r, 2 * d.r, 2 * d.r).toAlignedRect()) << note;
  }
  EXPECT_EQ(arc::circle_of(circles, "C#6"), 0);
  for (int unknown : {0, -1, 38}) {
    EXPECT_EQ(arc::note_circles(circles, unknown), std::nullopt) << unknown;
    EXPECT_EQ(arc::circle_colors(circles, unknown), std::nullopt) << unknown;
    EXPECT_FALSE(canvas.fill(unknown).isValid()) << unknown;
    canvas.set_fill(unknown, Qt::white);  // ignored
  }
}

TEST_F(DrawnArc, RenderedCentresWearTheirColoursOnBlack) {
  const QImage image = canvas.grab().toImage();
  ASSERT_EQ(image.size(), QSize(1500, 360));
  for (const arc::Circle& c : circles)
    EXPECT_EQ(image.pixelColor(QPointF(c.disc.x, c.disc.y).toPoint()), arc::to_qcolor(c.color)) << c.note;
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
  const int g4 = arc::circle_of(circles, "G4");
  ASSERT_EQ(arc::circle_colors(circles, g4), "blue");
  arc::flash_circle(canvas, g4);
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
  const int c3 = arc::circle_of(circles, "C3");
  arc::flash_circle(canvas, c3);
  QColor at_150, at_250;
  run_probes({{100,
               [&] {
                 arc::flash_circle(canvas, c3);
                 // The second flash's own timer is due at 250 ms; this probe falls due just after it.
                 QTimer::singleShot(150, Qt::PreciseTimer, [&] { at_250 = canvas.fill(c3); });
               }},
              {150, [&] { at_150 = canvas.fill(c3); }}});
  EXPECT_EQ(at_150, arc::to_qcolor("red")) << "restored by the first timer, 50 ms into the second flash";
  ASSERT_TRUE(support::eventually([&] { return at_250.isValid(); }, 5s));
  EXPECT_EQ(at_250, arc::to_qcolor("red")) << "the second timer sets the same colour again";
}

}  // namespace
