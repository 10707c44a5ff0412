// The whole road: a real key press and a real canvas press on the real window, the note played
// through the real audio path, and what the private sound server played read back.
#include <gtest/gtest.h>

#include <QTest>

#include "app/shell.h"
#include "input/input.h"
#include "tests/support/pulse_server.h"

namespace {

class Play : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(player.error(), "");
    in.player = &player;
    app::start_up(in);
    in.root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(in.root.get()));
    server.take_capture();
  }

  // Waits for the note, checks the server played it whole at `freq` and `circle` got its colour back.
  void expect_played(double freq, int circle) {
    EXPECT_EQ(in.canvas->fill(circle), QColor(Qt::white)) << "white while the note starts";
    QTRY_VERIFY_WITH_TIMEOUT(in.canvas->fill(circle) != QColor(Qt::white), 2000);
    EXPECT_EQ(in.canvas->fill(circle), arc::to_qcolor(in.circles.circle_colors.at(circle)));
    player.wait_for_notes();
    server.capture_for(0.2);
    const support::Heard heard = support::heard(server.take_capture());
    ASSERT_EQ(heard.samples.size(), tone::NOTE_FRAMES);
    EXPECT_NEAR(support::estimate_frequency(heard.samples.data(), heard.samples.size()), freq, 0.5);
    EXPECT_NEAR(*std::max_element(heard.samples.begin(), heard.samples.end()), in.current_volume.value(), 1e-3);
  }

  support::PulseServer server;  // before the player: it points the audio library at itself
  tone::Player player;
  app::Instrument in;
};

TEST_F(Play, AKeyPressSoundsItsNoteWhileItsCircleFlashes) {
  QTest::keyClick(in.root.get(), 'x');
  expect_played(261.6256, input::circle_for(in.circles, in.notes.NOTE_FREQS.at("C4")));
}

TEST_F(Play, ACanvasPressSoundsTheCircleAtTheVolumeSet) {
  in.current_volume = 0.8;
  QTest::mouseClick(in.canvas, Qt::LeftButton, Qt::NoModifier, {690, 300});  // G4
  expect_played(391.9954, input::circle_for(in.circles, in.notes.NOTE_FREQS.at("G4")));
}

}  // namespace
