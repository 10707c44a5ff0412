// What only the graph route has (tests/support/routes.h): notes played inside a private PipeWire
// server's graph, through PipeWire's JACK library, as its rate is held elsewhere, as the graph
// refuses us, as the stream leaves it idle, as another program asks for a smaller quantum, and
// as the server goes. What every route has is in audio_test.cpp. The binary starts itself over
// with the library in front, as the program does (route_main.cpp); where pipewire-jack is not
// installed, every test skips.
#include "tone/graph.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/sound_server.h"
#include "tests/support/sound_test.h"
#include "tone/core.h"
#include "tone/stats.h"
#include "tone/tone.h"

namespace {

using namespace std::chrono_literals;
using support::Heard;

// What a PipeWire tool prints, run against the private server (this process's environment
// points at it).
std::string run(const std::vector<std::string>& command) {
  return support::run_process(command, {}, 10).out;
}

// Nodes in the graph named after the program: its JACK client, while the library is up.
bool program_in_graph() {
  return run({"pw-cli", "ls", "Node"}).find("\"keldravon\"") != std::string::npos;
}

// Whether the player has a stream open at `rate` within `within`.
bool open_at(tone::Player& player, double rate, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    const tone::Stats::Snapshot stats = player.stats().snapshot();
    if (player.stream_open() && stats.in_graph && stats.rate == rate) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

class Graph : public support::RouteTest {
 protected:
  explicit Graph(bool headphones = false) : RouteTest(/*start_now=*/true, headphones) {}

  // A player, once the graph runs at `rate`, settled on its stream where the graph runs at ours
  // (settling judges notes heard bit for bit).
  tone::Player& start_player(int rate, tone::Options options = {}) {
    server->force_graph_rate(rate);
    player.emplace(options);
    EXPECT_EQ(player->error(), "");
    if (rate == tone::SAMPLE_RATE) settle(*player);
    return *player;
  }

  // Plays a note, again and again as a player would, until one is heard whole: how long after
  // `since` that note was played; negative if none was within twenty tries.
  double seconds_until_a_note_is_whole(std::chrono::steady_clock::time_point since) {
    for (int i = 0; i < 20; ++i) {
      const auto played = std::chrono::steady_clock::now();
      const Heard heard = support::play_and_hear_note(
          *server, *player, [&] { player->start_note(440.0, 0.4); }, tone::NOTE_FRAMES, 0);
      if (support::differs(heard, 0, tone::make_samples(440.0, 0.4)).empty())
        return std::chrono::duration<double>(played - since).count();
    }
    return -1;
  }

  Heard hear_note(double freq, double volume) {
    return support::play_and_hear_note(
        *server, *player, [&] { player->start_note(freq, volume); }, tone::NOTE_FRAMES);
  }

  std::optional<tone::Player> player;
};

// The graph held at 48000 Hz, as a user may, where ours is allowed: the mix is converted to it,
// and the capture converts it back to 44100, so a note is not the same samples any more, but the
// same half second of the same sine. (Nor are the two captures the same samples, each converted
// on its own: heard once, as heard.)
TEST_P(Graph, AtAnotherRateANoteKeepsItsLengthPitchAndLevel) {
  start_player(48000);
  for (const double freq : {130.8128, 440.0, 1046.5023}) {
    const Heard heard = support::play_and_hear(
        *server, *player, [&] { player->start_note(freq, 0.4); }, 0);
    const tone::Stats::Snapshot stats = player->stats().snapshot();
    EXPECT_TRUE(stats.in_graph);
    EXPECT_EQ(stats.rate, 48000);
    EXPECT_EQ(heard.inserted_gaps, 0u) << freq;
    // The two converters' filters ring for about a millisecond either side of the note's
    // sudden start and end (96 samples here), and overshoot there; in between, the sine.
    EXPECT_NEAR(static_cast<double>(heard.samples.size()), tone::NOTE_FRAMES, 128) << freq;
    const std::size_t edge = 441;  // 10 ms off each end
    ASSERT_GT(heard.samples.size(), 2 * edge);
    const auto begin = heard.samples.begin() + edge, end = heard.samples.end() - edge;
    EXPECT_NEAR(support::estimate_frequency(&*begin, static_cast<std::size_t>(end - begin)), freq, freq * 1e-3);
    EXPECT_NEAR(*std::max_element(begin, end), 0.4, 0.004) << freq;
  }
}

// The graph refusing the JACK client (as PipeWire does where JACK clients are turned off): the
// notes go through ALSA instead, whole and without a word.
TEST_P(Graph, WhereTheGraphRefusesUsTheNotesGoThroughAlsa) {
  setenv("PIPEWIRE_NOJACK", "1", 1);
  start_player(tone::SAMPLE_RATE);
  ::testing::internal::CaptureStderr();
  const Heard heard = hear_note(440.0, 0.4);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  unsetenv("PIPEWIRE_NOJACK");
  EXPECT_FALSE(player->stats().snapshot().in_graph);
  EXPECT_EQ(support::differs(heard, 0, tone::make_samples(440.0, 0.4)), "");
}

// An idle stream leaves the graph altogether (the library goes down with it), so the graph is
// free to idle; the next note joins it again.
TEST_P(Graph, AnIdleStreamLeavesTheGraphAndTheNextNoteJoinsItAgain) {
  start_player(tone::SAMPLE_RATE, {.idle_close = 300ms});
  ASSERT_TRUE(program_in_graph());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (player->stream_open() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(player->stream_open());
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(program_in_graph());
  const Heard heard = hear_note(440.0, 0.4);
  EXPECT_TRUE(player->stats().snapshot().in_graph);
  EXPECT_EQ(support::differs(heard, 0, tone::make_samples(440.0, 0.4)), "");
}

// Another program that asks the graph for 64 frames after our stream opened (a synthesizer, a
// recorder) gets them, and our notes follow it, still whole.
TEST_P(Graph, AProgramAskingForASmallerQuantumLaterGetsIt) {
  start_player(tone::SAMPLE_RATE);
  ASSERT_TRUE(player->stream_open());
  const pid_t other = fork();
  if (other == 0) {
    setpgid(0, 0);  // its pipeline ends with it, below
    support::become_small_quantum_client(support::Server::pipewire);
  }
  std::this_thread::sleep_for(1s);  // connected and linked
  std::uint64_t from = 0;
  server->take_capture(&from);
  const Heard heard = hear_note(440.0, 0.4);
  std::uint64_t to = 0;
  server->take_capture(&to);
  kill(-other, SIGTERM);
  waitpid(other, nullptr, 0);
  const auto anchors = server->anchors(from, to);
  ASSERT_GT(anchors.size(), 2u);
  EXPECT_EQ(anchors.back().index - anchors[anchors.size() - 2].index, 64u) << "the graph's quantum";
  EXPECT_TRUE(player->stats().snapshot().in_graph);
  EXPECT_EQ(support::differs(heard, 0, tone::make_samples(440.0, 0.4)), "");
}

// A server that went away and came back while the output was idle leaves nothing behind: the
// next note joins the new graph.
TEST_P(Graph, AServerRestartedWhileIdleIsJoinedAgain) {
  start_player(tone::SAMPLE_RATE, {.idle_close = 300ms});
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (player->stream_open() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(player->stream_open());
  std::this_thread::sleep_for(200ms);  // the stream's close, and the library's end, take a moment
  ASSERT_FALSE(program_in_graph());
  server->kill();
  server->start();
  server->force_graph_rate(tone::SAMPLE_RATE);
  ::testing::internal::CaptureStderr();
  settle(*player);
  const Heard heard = hear_note(440.0, 0.4);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(player->stats().snapshot().in_graph);
  EXPECT_EQ(support::differs(heard, 0, tone::make_samples(440.0, 0.4)), "");
}

// The server killed under sounding notes with the window active, and started again: those notes
// fail, each with a line; within a second of the server's return the notes play whole (through
// ALSA, while the graph is not back yet), and within five seconds the stream is in the graph
// again, swapped between notes.
TEST_P(Graph, AfterTheServerIsKilledUnderNotesTheGraphIsJoinedAgain) {
  start_player(tone::SAMPLE_RATE);
  player->hold_open(true);  // the window is active
  ::testing::internal::CaptureStderr();
  for (double freq : {261.6256, 329.6276, 391.9954}) player->start_note(freq, 0.3);
  std::this_thread::sleep_for(150ms);
  server->kill();
  const auto killed = std::chrono::steady_clock::now();
  player->wait_for_notes();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(support::count_of(errors, "\n"), 3u) << errors;
  EXPECT_EQ(support::count_of(errors, "keldravon: no sound: the sound server went away"), 3u) << errors;
  EXPECT_LT(took, 1.0) << "the workers notice and end";

  server->start();
  const auto back = std::chrono::steady_clock::now();
  server->force_graph_rate(tone::SAMPLE_RATE);
  ::testing::internal::CaptureStderr();
  const double whole_after = seconds_until_a_note_is_whole(back);
  ::testing::internal::GetCapturedStderr();  // notes tried while the server came up may say so
  RecordProperty("whole_again_after_ms", static_cast<int>(whole_after * 1000));
  EXPECT_GE(whole_after, 0) << "no note whole after the restart";
  EXPECT_LT(whole_after, 1.0) << "the first whole note was played this long after the server's return";

  ASSERT_TRUE(open_at(*player, tone::SAMPLE_RATE, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      back + 5s - std::chrono::steady_clock::now())))
      << "not in the graph again within five seconds of the server's return";
  RecordProperty("in_graph_again_after_ms",
                 static_cast<int>(std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count() * 1000));
  EXPECT_TRUE(program_in_graph());
  settle(*player);
  ::testing::internal::CaptureStderr();
  const Heard heard = hear_note(440.0, 0.4);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(player->stats().snapshot().in_graph);
  EXPECT_EQ(support::differs(heard, 0, tone::make_samples(440.0, 0.4)), "");
  player->hold_open(false);
}

// A user holding the graph at another rate while the window is active: the stream follows in
// its next cycle, each note at the right pitch, and nothing is said.
TEST_P(Graph, ARateChangedUnderAnActiveWindowIsFollowedAtOnce) {
  tone::Player& player = start_player(tone::SAMPLE_RATE);
  player.hold_open(true);  // the window is active
  ASSERT_TRUE(open_at(player, tone::SAMPLE_RATE, 3s));

  // A note sounding as the graph switches plays on.
  ::testing::internal::CaptureStderr();
  player.start_note(440.0, 0.4);
  std::this_thread::sleep_for(100ms);
  server->force_graph_rate(48000);
  player.wait_for_notes();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // The same stream at the new rate: the next note is converted, whole.
  ASSERT_TRUE(open_at(player, 48000, 2s)) << "the stream at the graph's new rate";
  for (const double freq : {261.6256, 1046.5023}) {
    ::testing::internal::CaptureStderr();
    const Heard heard = support::play_and_hear(
        *server, player, [&] { player.start_note(freq, 0.4); }, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(heard.inserted_gaps, 0u) << freq;
    // Both converters' filters ring about a millisecond either side of the note's edges.
    EXPECT_NEAR(static_cast<double>(heard.samples.size()), tone::NOTE_FRAMES, 128) << freq;
    const std::size_t edge = 441;
    ASSERT_GT(heard.samples.size(), 2 * edge);
    const auto begin = heard.samples.begin() + edge, end = heard.samples.end() - edge;
    EXPECT_NEAR(support::estimate_frequency(&*begin, static_cast<std::size_t>(end - begin)), freq, freq * 1e-3);
    EXPECT_NEAR(*std::max_element(begin, end), 0.4, 0.004) << freq;
  }

  // And back at ours: nothing converted, every sample as made.
  server->force_graph_rate(tone::SAMPLE_RATE);
  ASSERT_TRUE(open_at(player, tone::SAMPLE_RATE, 2s)) << "the stream at our rate again";
  const Heard heard = support::play_and_hear_note(
      *server, player, [&] { player.start_note(440.0, 0.4); }, tone::NOTE_FRAMES);
  EXPECT_EQ(support::differs(heard, 0, tone::make_samples(440.0, 0.4)), "");
  player.hold_open(false);
}

// A second output beside the test's sink, as a headset is, made the desktop's default and back
// while the window is active, and a third one, of one channel, made the default and then
// unplugged: each note played half a second after a change is heard, whole, at its level and on
// every channel, where the default now is.
class GraphWithHeadphones : public Graph {
 protected:
  GraphWithHeadphones() : Graph(/*headphones=*/true) {}
};

TEST_P(GraphWithHeadphones, NotesFollowTheDefaultOutputWhereverItGoes) {
  const int rate = support::stream_rate(GetParam());
  start_player(rate);
  player->hold_open(true);  // the window is active
  const auto expect_note_heard_on = [&](support::SoundServer& sink, const char* where) {
    std::this_thread::sleep_for(500ms);
    ::testing::internal::CaptureStderr();
    const Heard heard = support::play_and_hear_note(
        sink, *player, [&] { player->start_note(440.0, 0.4); }, support::note_frames_at(rate));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << where;
    if (rate == tone::SAMPLE_RATE)
      EXPECT_EQ(support::differs(heard, 0, tone::make_samples(440.0, 0.4)), "") << where;
    else
      EXPECT_EQ(support::differs_converted(heard, rate, {{440.0, 0.4}}), "") << where;
    EXPECT_EQ(support::channels_differ(heard, sink), "") << where;
    EXPECT_TRUE(player->stats().snapshot().in_graph) << where;
  };
  server->make_default_sink("headphones");
  expect_note_heard_on(*server->headphones(), "on the new default");
  server->make_default_sink("capture");
  expect_note_heard_on(*server, "back on the first");
  run({"pw-cli", "create-node", "adapter",
       "{ factory.name = support.null-audio-sink node.name = earbuds media.class = Audio/Sink "
       "audio.position = [ MONO ] object.linger = true }"});
  server->make_default_sink("earbuds");
  std::this_thread::sleep_for(500ms);
  run({"pw-cli", "destroy", "earbuds"});  // unplugged: the default goes back to the test's sink
  expect_note_heard_on(*server, "after the default output went away");
  player->hold_open(false);
}

INSTANTIATE_TEST_SUITE_P(GraphRoute, GraphWithHeadphones,
                         ::testing::Values(support::Route::pipewire_graph, support::Route::pipewire_graph48),
                         ::testing::PrintToStringParamName());

// The server stalled for five seconds under a stream in its graph, the window active: a note
// played meanwhile fails with its line within its deadline, and once the server is back the
// notes are heard again within a second, in the graph.
TEST_P(Graph, AfterTheServerStalledTheNotesAreBackWithinASecond) {
  tone::Player& player = start_player(tone::SAMPLE_RATE);
  player.hold_open(true);  // the window is active
  server->pause();
  ::testing::internal::CaptureStderr();
  const auto played = std::chrono::steady_clock::now();
  player.start_note(440.0, 0.4);
  player.wait_for_notes();
  const double failed_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - played).count();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(support::count_of(errors, "\n"), 1u) << errors;
  EXPECT_EQ(support::count_of(errors, "keldravon: no sound: "), 1u) << errors;
  EXPECT_LT(failed_after, tone::DURATION + 1.6) << "the note's deadline";
  std::this_thread::sleep_until(played + 5s);
  server->resume();
  const auto resumed = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  const double back_after = seconds_until_a_note_is_whole(resumed);
  ::testing::internal::GetCapturedStderr();  // notes tried while it recovered may say so
  RecordProperty("whole_again_after_ms", static_cast<int>(back_after * 1000));
  EXPECT_GE(back_after, 0) << "no note whole after the stall";
  EXPECT_LT(back_after, 1.0) << "the first whole note was played this long after the resume";
  EXPECT_TRUE(player.stats().snapshot().in_graph);
  player.hold_open(false);
}

INSTANTIATE_TEST_SUITE_P(GraphRoute, Graph, ::testing::Values(support::Route::pipewire_graph),
                         ::testing::PrintToStringParamName());

}  // namespace
