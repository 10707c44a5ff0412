// Many notes at once, closing with many sounding, and a sound server that stalls: nothing is
// lost, nothing hangs, and every thread that a note started is gone afterwards. Every test runs
// on each server.
#include <gtest/gtest.h>

#include <QProperty>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/sound_server.h"
#include "tests/support/sound_test.h"
#include "tone/core.h"
#include "tone/tone.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Threads of this process once they are steady: a worker ends a moment after its note (longer on
// a busy machine), so a count is only taken once two looks 300 ms apart agree.
std::size_t threads_alive() {
  std::size_t count = support::threads_of_this_process().size();
  for (int look = 0; look < 10; ++look) {
    std::this_thread::sleep_for(300ms);
    const std::size_t before = std::exchange(count, support::threads_of_this_process().size());
    if (count == before) break;
  }
  return count;
}

using support::count_of;

// Plays one note and checks that the server played it whole and exactly. On a busy machine
// PipeWire drops a late quantum (silence in its place, which the output cannot see) in several
// hearings in a row, and a note heard undisturbed must still be exact.
void expect_whole_note(support::SoundServer& server, tone::Player& player, double freq) {
  const support::Heard heard =
      support::play_and_hear_note(server, player, [&] { player.start_note(freq, 0.5); }, tone::NOTE_FRAMES);
  EXPECT_EQ(heard.samples.size(), tone::NOTE_FRAMES) << freq;
  EXPECT_EQ(support::differs(heard, 0, tone::make_samples(freq, 0.5)), "") << freq;
}

class Stress : public support::SoundTest {
 protected:
  // The output settled, then one note heard whole: the stream and its threads are up.
  void settle_and_hear(tone::Player& player) {
    settle(player);
    expect_whole_note(*server, player, 440.0);
  }
};

TEST_P(Stress, FiveThousandNotesInBurstsAreAllPlayedWhole) {
  tone::Player player;
  ASSERT_EQ(player.error(), "");
  settle_and_hear(player);
  const std::size_t idle_threads = threads_alive();
  const tone::Stats::Snapshot before = player.stats().snapshot();

  // 20 bursts of 250 notes, 200 ms apart: each burst lands within an audio period or two, and
  // each overlaps the two before it. The volume moves between notes, as a slider would.
  constexpr int BURSTS = 20, PER_BURST = 250;
  QProperty<double> current_volume{0.001};
  ::testing::internal::CaptureStderr();
  for (int burst = 0; burst < BURSTS; ++burst) {
    const auto burst_start = Clock::now();
    for (int i = 0; i < PER_BURST; ++i) {
      current_volume = 0.001 * (1 + (burst * PER_BURST + i) % 3);
      tone::play_note(player, current_volume, 130.8128 * (1 + i % 8));
    }
    std::this_thread::sleep_until(burst_start + 200ms);
  }
  player.wait_for_notes();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const std::uint64_t notes = BURSTS * PER_BURST;
  const tone::Stats::Snapshot after = player.stats().snapshot();
  EXPECT_EQ(after.voices_finished - before.voices_finished, notes);
  EXPECT_EQ(after.frames_mixed - before.frames_mixed, notes * tone::NOTE_FRAMES) << "every sample of every note, once";
  EXPECT_EQ(player.running_notes(), 0u);
  EXPECT_EQ(threads_alive(), idle_threads);
  RecordProperty("notes", static_cast<int>(notes));
  std::printf("stress: %llu notes, %llu frames mixed, %llu expected, %llu underflows\n",
              static_cast<unsigned long long>(notes),
              static_cast<unsigned long long>(after.frames_mixed - before.frames_mixed),
              static_cast<unsigned long long>(notes * tone::NOTE_FRAMES),
              static_cast<unsigned long long>(after.underflows));

  // The output is intact afterwards.
  for (double freq : {261.6256, 523.2511}) expect_whole_note(*server, player, freq);
}

TEST_P(Stress, ClosingWithFiftyNotesSoundingEndsRightAfterTheLast) {
  tone::Player player;
  ASSERT_EQ(player.error(), "");
  settle_and_hear(player);
  for (int i = 0; i < 50; ++i) {
    player.start_note(261.6256 + i, 0.01);
    std::this_thread::sleep_for(2ms);
  }
  const auto last_started = Clock::now();
  EXPECT_TRUE(player.close());
  const double took = seconds_since(last_started);
  EXPECT_GE(took, tone::DURATION) << "the last note played to its end";
  EXPECT_LT(took, tone::DURATION + 0.3) << "and closing followed right after";
  std::printf("closing: %.3f s after the last of 50 notes started\n", took);
}

// Players whose close() gave up: PortAudio may still call into them, so they are never
// destroyed, and are kept here, reachable, for the leak check. The list itself is never
// destroyed either: the leak check runs after static destructors.
auto* const abandoned_players = new std::vector<tone::Player*>;

TEST_P(Stress, AStalledServerHoldsNothingUp) {
  auto* const player = new tone::Player;  // destroyed below only if it closes
  ASSERT_EQ(player->error(), "");
  settle_and_hear(*player);

  ::testing::internal::CaptureStderr();
  const auto started = Clock::now();
  for (double freq : {261.6256, 329.6276, 391.9954}) player->start_note(freq, 0.3);
  std::this_thread::sleep_for(100ms);
  server->pause();  // SIGSTOP, for 3 s
  std::thread resume_later([this] {
    std::this_thread::sleep_for(3s);
    server->resume();
  });

  // Starting a note while stalled still returns at once (it waits on nothing).
  const auto start_while_stalled = Clock::now();
  player->start_note(440.0, 0.3);
  const double ui_stall = seconds_since(start_while_stalled);
  EXPECT_LT(ui_stall, 0.2);

  player->wait_for_notes();
  const double workers_gave_up = seconds_since(started);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(errors, "keldravon: "), 4u) << errors;
  EXPECT_EQ(count_of(errors, "\n"), 4u) << errors;
  EXPECT_LT(workers_gave_up, 2.6) << "each worker gives up 1.5 s past its note's end";

  // Closing now must not wait for the server to come back.
  const auto closing = Clock::now();
  const bool closed = player->close();
  const double close_took = seconds_since(closing);
  EXPECT_LT(close_took, 0.8);
  std::printf(
      "stall: starting a note took %.3f ms; workers gave up %.3f s after their notes started; close %s after "
      "%.3f s\n",
      ui_stall * 1e3, workers_gave_up, closed ? "finished" : "gave up", close_took);
  resume_later.join();
  if (closed)
    delete player;
  else
    abandoned_players->push_back(player);
}

INSTANTIATE_TEST_SUITE_P(Servers, Stress, ::testing::ValuesIn(support::SERVERS), ::testing::PrintToStringParamName());

}  // namespace
