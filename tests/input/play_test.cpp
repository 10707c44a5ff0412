// The whole road: a real key press and a real canvas press on the real window, the note played
// through the real audio path, and what the private sound server played read back. Every test
// runs on each server.
#include <gtest/gtest.h>

#include <QTest>

#include "app/shell.h"
#include "input/input.h"
#include "tests/support/eventually.h"
#include "tests/support/sound_server.h"
#include "tests/support/sound_test.h"
#include "tone/core.h"
#include "tone/tone.h"

namespace {

using namespace std::chrono_literals;

class Play : public support::SoundTest {
 protected:
  void SetUp() override {
    SoundTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(player.error(), "");
    in.player = &player;
    app::start_up(in);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(in.root.get()));
    settle(player);
  }

  // Runs `press`, checks the circle of `note` flashes white and gets its colour back, and that
  // the server played the note whole, exactly as computed at the volume set.
  void expect_played(const std::function<void()>& press, const char* note) {
    const double freq = in.notes.NOTE_FREQS.at(note);
    const int circle = arc::circle_of(in.circles, note);
    ASSERT_NE(circle, 0) << note;
    const support::Heard heard = support::play_and_hear_note(
        *server, player,
        [&] {
          press();
          EXPECT_EQ(in.canvas->fill(circle), QColor(Qt::white)) << "white while the note starts";
          EXPECT_TRUE(support::eventually([&] { return in.canvas->fill(circle) != QColor(Qt::white); }, 2s));
          EXPECT_EQ(in.canvas->fill(circle), arc::to_qcolor(in.circles[circle - 1].color));
        },
        tone::NOTE_FRAMES);
    EXPECT_EQ(support::differs(heard, 0, tone::make_samples(freq, in.current_volume.value())), "");
  }

  tone::Player player;
  app::Instrument in;
};

TEST_P(Play, AKeyPressSoundsItsNoteWhileItsCircleFlashes) {
  expect_played([&] { QTest::keyClick(in.root.get(), 'x'); }, "C4");
}

TEST_P(Play, ACanvasPressSoundsTheCircleAtTheVolumeSet) {
  in.current_volume = 0.8;
  expect_played([&] { QTest::mouseClick(in.canvas, Qt::LeftButton, Qt::NoModifier, {690, 300}); }, "G4");
}

INSTANTIATE_TEST_SUITE_P(Servers, Play, ::testing::ValuesIn(support::SERVERS), ::testing::PrintToStringParamName());

}  // namespace
