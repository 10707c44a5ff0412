// Notes played through the real audio path into a private PulseAudio server, and what the
// server actually played, read back sample by sample.
#include <gtest/gtest.h>

#include <QProperty>
#include <chrono>
#include <cmath>
#include <thread>

#include "tests/support/pulse_server.h"
#include "tone/tone.h"

namespace {

using namespace std::chrono_literals;

constexpr double TOLERANCE = 1e-6;  // float32 all the way: only the double-to-float rounding

class Audio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new support::PulseServer;
    player = new tone::Player;
    ASSERT_EQ(player->error(), "");
  }
  static void TearDownTestSuite() {
    delete player;
    delete server;
  }

  // Runs `play`, waits for every note, and returns what the server played meanwhile.
  template <typename Play>
  support::Heard capture(Play play) {
    server->take_capture();
    play();
    player->wait_for_notes();
    server->capture_for(0.2);
    const support::Heard heard = support::heard(server->take_capture());
    if (heard.inserted_gaps) RecordProperty("inserted_gaps", static_cast<int>(heard.inserted_gaps));
    return heard;
  }

  // Every sample of the note, once, in order, from `at` on, exactly as computed.
  static void expect_note_at(const support::Heard& heard, std::size_t at, double freq, double volume) {
    const auto expected = tone::make_samples(freq, volume);
    ASSERT_LE(at + expected.size(), heard.samples.size());
    for (std::size_t k = 0; k < expected.size(); ++k)
      ASSERT_NEAR(heard.samples[at + k], expected[k], TOLERANCE) << "sample " << k << " of " << freq << " Hz";
  }

  static support::PulseServer* server;
  static tone::Player* player;
};

support::PulseServer* Audio::server = nullptr;
tone::Player* Audio::player = nullptr;

TEST_F(Audio, ANoteIsPlayedWholeAndExactly) {
  const support::Heard heard = capture([] { player->start_note(440.0, 0.4); });
  EXPECT_EQ(heard.samples.size(), tone::NOTE_FRAMES) << "no lost head or tail";
  expect_note_at(heard, 0, 440.0, 0.4);
  EXPECT_EQ(heard.samples[0], 0.0f) << "starts at phase 0";
  EXPECT_NEAR(support::estimate_frequency(heard.samples.data(), heard.samples.size()), 440.0, 0.5);
  EXPECT_NEAR(*std::max_element(heard.samples.begin(), heard.samples.end()), 0.4, 1e-3);
}

TEST_F(Audio, NotesInARowAreEachPlayedWholeAndMostlyWithoutGaps) {
  // Too little buffering towards the sound server shows as silence inserted inside notes: with
  // half the buffering used now, most notes had some. A shared machine may still stall the
  // server once in a while, so one note in eight may have a gap, but never lose a sample.
  int notes_with_gaps = 0;
  for (double freq : {261.6256, 293.6648, 329.6276, 349.2282, 391.9954, 440.0, 493.8833, 523.2511}) {
    const support::Heard heard = capture([freq] { player->start_note(freq, 0.4); });
    ASSERT_EQ(heard.samples.size(), tone::NOTE_FRAMES) << freq << " Hz";
    expect_note_at(heard, 0, freq, 0.4);
    notes_with_gaps += heard.inserted_gaps > 0;
  }
  const tone::Stats::Snapshot stats = player->stats().snapshot();
  EXPECT_LE(notes_with_gaps, 1) << "longest callback gap " << stats.max_callback_gap_s * 1000 << " ms, underflows "
                                << stats.underflows;
}

TEST_F(Audio, OverlappingNotesAreHeardTogether) {
  const support::Heard heard = capture([] {
    player->start_note(261.6256, 0.3);
    std::this_thread::sleep_for(100ms);
    player->start_note(392.0, 0.3);
  });
  const std::size_t length = heard.samples.size();
  ASSERT_GT(length, tone::NOTE_FRAMES + 2000) << "the second note started well after the first";
  ASSERT_LT(length, 2 * tone::NOTE_FRAMES) << "the notes overlap";
  const std::size_t offset = length - tone::NOTE_FRAMES;
  const auto low = tone::make_samples(261.6256, 0.3);
  const auto high = tone::make_samples(392.0, 0.3);
  for (std::size_t k = 0; k < length; ++k) {
    const double a = k < low.size() ? low[k] : 0.0;
    const double b = k >= offset ? high[k - offset] : 0.0;
    ASSERT_NEAR(heard.samples[k], a + b, 2 * TOLERANCE) << "sample " << k;
  }
}

TEST_F(Audio, MovingTheVolumeDoesNotChangeASoundingNote) {
  QProperty<double> current_volume{0.4};
  const support::Heard heard = capture([&] {
    tone::play_note(*player, current_volume, 440.0);
    std::this_thread::sleep_for(100ms);
    current_volume = 1.0;
  });
  ASSERT_EQ(heard.samples.size(), tone::NOTE_FRAMES);
  expect_note_at(heard, 0, 440.0, 0.4);
}

TEST_F(Audio, AChordAtFullVolumeStaysWithinFullScale) {
  const support::Heard heard = capture([] {
    for (double freq : {261.6256, 329.6276, 391.9954, 523.2511, 659.2551, 783.9909, 1046.5023, 130.8128})
      player->start_note(freq, 1.0);
  });
  ASSERT_FALSE(heard.samples.empty());
  const auto [low, high] = std::minmax_element(heard.samples.begin(), heard.samples.end());
  EXPECT_GE(*low, -1.0f);
  EXPECT_LE(*high, 1.0f);
  EXPECT_EQ(*high, 1.0f) << "eight full-scale sines do add past full scale somewhere";
}

TEST_F(Audio, ClosingLetsASoundingNoteFinish) {
  server->take_capture();
  const auto started = std::chrono::steady_clock::now();
  {
    tone::Player closing;
    ASSERT_EQ(closing.error(), "");
    closing.start_note(523.2511, 0.5);
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  server->capture_for(0.2);
  const support::Heard heard = support::heard(server->take_capture());
  EXPECT_EQ(heard.samples.size(), tone::NOTE_FRAMES);
  EXPECT_GE(took, tone::DURATION);
  EXPECT_LT(took, tone::DURATION + 1.0) << "closing waits for the note, then not much longer";
}

TEST_F(Audio, NormalPlayingPrintsNothing) {
  ::testing::internal::CaptureStderr();
  {
    tone::Player quiet;
    quiet.start_note(440.0, 0.2);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Audio, StartingNotesNeverWaitsOnAStalledOutput) {
  // A stalled server blocks every call into the audio library; starting a note must not care.
  server->pause();
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) player->start_note(440.0, 0.1);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  server->resume();
  player->wait_for_notes();
  ::testing::internal::GetCapturedStderr();
  EXPECT_LT(took, 1.0) << "20 notes started in " << took << " s";
  EXPECT_EQ(player->running_notes(), 0u);
}

}  // namespace
