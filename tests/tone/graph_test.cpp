// Notes played inside a private PipeWire server's graph, through PipeWire's JACK library, and
// what the server played, read back sample by sample. The binary starts itself over with the
// library in front, as the program does; where pipewire-jack is not installed, every test skips.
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

// Holds the graph at `rate` (0: lets it choose), as a user may in PipeWire's settings.
void force_graph_rate(int rate) {
  run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", std::to_string(rate)});
  std::this_thread::sleep_for(300ms);  // the graph switches at its next cycles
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

class Graph : public support::SoundTest {
 protected:
  void SetUp() override {
    SoundTest::SetUp();
    if (IsSkipped()) return;
    if (!tone::graph_library_in_front()) GTEST_SKIP() << "PipeWire's JACK library (pipewire-jack) is not installed";
#ifdef __SANITIZE_THREAD__
    // The graph's data thread starts and ends inside PipeWire's library, which ThreadSanitizer
    // is told to ignore (tests/sanitizers/tsan.supp), and it reports the thread's end as one
    // with ignores left on, whatever the thread did. The code these tests reach is the ALSA
    // route's below the callback, which the other sound tests run under ThreadSanitizer.
    GTEST_SKIP() << "the graph's thread cannot be followed by ThreadSanitizer";
#endif
  }

  // A player, once the graph runs at `rate`, settled on its stream where the graph runs at ours
  // (settling judges notes heard bit for bit).
  tone::Player& start_player(int rate, tone::Options options = {}) {
    force_graph_rate(rate);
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

TEST_P(Graph, AtOurRateANoteIsPlayedInTheGraphBitForBit) {
  start_player(tone::SAMPLE_RATE);
  ::testing::internal::CaptureStderr();
  const Heard heard = hear_note(440.0, 0.4);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "PipeWire's JACK library keeps quiet too";
  const tone::Stats::Snapshot stats = player->stats().snapshot();
  EXPECT_TRUE(stats.in_graph);
  EXPECT_EQ(stats.rate, tone::SAMPLE_RATE);
  EXPECT_EQ(heard.samples.size(), tone::NOTE_FRAMES);
  EXPECT_EQ(support::differs(heard, 0, tone::make_samples(440.0, 0.4)), "");
}

// The graph at 48000 Hz: the mix is converted to it, and the capture converts it back to
// 44100, so a note is not the same samples any more, but the same half second of the same sine.
// (Nor are the two captures the same samples, each converted on its own: heard once, as heard.)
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

TEST_P(Graph, OverlappingNotesAreHeardTogether) {
  start_player(tone::SAMPLE_RATE);
  const Heard heard = support::play_and_hear(*server, *player, [this] {
    player->start_note(261.6256, 0.3);
    std::this_thread::sleep_for(100ms);
    player->start_note(392.0, 0.3);
  });
  const std::size_t length = heard.samples.size();
  ASSERT_GT(length, tone::NOTE_FRAMES + 2000) << "the second note started well after the first";
  ASSERT_LT(length, 2 * tone::NOTE_FRAMES) << "the notes overlap";
  std::vector<double> sum(length, 0.0);
  const auto low = tone::make_samples(261.6256, 0.3), high = tone::make_samples(392.0, 0.3);
  for (std::size_t k = 0; k < low.size(); ++k) sum[k] += low[k];
  for (std::size_t k = 0; k < high.size(); ++k) sum[length - tone::NOTE_FRAMES + k] += high[k];
  EXPECT_EQ(support::differs(heard, 0, sum, 2e-6), "");
}

TEST_P(Graph, AChordAtFullVolumeStaysWithinFullScale) {
  start_player(tone::SAMPLE_RATE);
  const Heard heard = support::play_and_hear(*server, *player, [this] {
    for (double freq : {261.6256, 329.6276, 391.9954, 523.2511, 659.2551, 783.9909, 1046.5023, 130.8128})
      player->start_note(freq, 1.0);
  });
  ASSERT_FALSE(heard.samples.empty());
  EXPECT_EQ(heard.inserted_gaps, 0u);
  const auto [low, high] = std::minmax_element(heard.samples.begin(), heard.samples.end());
  EXPECT_GE(*low, -1.0f);
  EXPECT_LE(*high, 1.0f);
  EXPECT_EQ(*high, 1.0f) << "eight full-scale sines do add past full scale somewhere";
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

TEST_P(Graph, ClosingLetsASoundingNoteFinish) {
  force_graph_rate(tone::SAMPLE_RATE);
  double took = 0;
  const Heard heard = support::hear_note(
      *server,
      [&] {
        const auto started = std::chrono::steady_clock::now();
        {
          tone::Player closing;
          ASSERT_EQ(closing.error(), "");
          closing.start_note(523.2511, 0.5);
        }
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      },
      tone::NOTE_FRAMES);
  EXPECT_EQ(support::differs(heard, 0, tone::make_samples(523.2511, 0.5)), "") << "not cut when its player closed";
  EXPECT_GE(took, tone::DURATION);
  EXPECT_LT(took, tone::DURATION + 1.0) << "closing waits for the note, then not much longer";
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
  force_graph_rate(tone::SAMPLE_RATE);
  ::testing::internal::CaptureStderr();
  settle(*player);
  const Heard heard = hear_note(440.0, 0.4);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(player->stats().snapshot().in_graph);
  EXPECT_EQ(support::differs(heard, 0, tone::make_samples(440.0, 0.4)), "");
}

// The server killed under sounding notes with the window active, and started again: those notes
// fail, each with a line, and within a second of the server's return the notes play whole
// through ALSA (PortAudio cannot let go of a JACK client the graph shut down, so the graph is
// joined again only by the program's next run). Last: PortAudio holds that client for the rest
// of the process, and any later player here would meet it.
TEST_P(Graph, AfterTheServerIsKilledUnderNotesTheNextNotesGoThroughAlsa) {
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
  force_graph_rate(tone::SAMPLE_RATE);
  ::testing::internal::CaptureStderr();
  const double whole_after = seconds_until_a_note_is_whole(back);
  ::testing::internal::GetCapturedStderr();  // notes tried while the server came up may say so
  RecordProperty("whole_again_after_ms", static_cast<int>(whole_after * 1000));
  EXPECT_GE(whole_after, 0) << "no note whole after the restart";
  EXPECT_LT(whole_after, 1.0) << "the first whole note was played this long after the server's return";
  EXPECT_FALSE(player->stats().snapshot().in_graph);
  settle(*player);
  ::testing::internal::CaptureStderr();
  const Heard heard = hear_note(440.0, 0.4);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(support::differs(heard, 0, tone::make_samples(440.0, 0.4)), "");
  player->hold_open(false);
}

// A user holding the graph at another rate while the window is active: the output follows
// between notes, each note at the right pitch.
TEST_P(Graph, ARateChangedUnderAnActiveWindowIsFollowedBetweenNotes) {
  tone::Player& player = start_player(tone::SAMPLE_RATE);
  player.hold_open(true);  // the window is active
  ASSERT_TRUE(open_at(player, tone::SAMPLE_RATE, 3s));

  // A note sounding as the graph switches plays on, or fails with its one line.
  ::testing::internal::CaptureStderr();
  player.start_note(440.0, 0.4);
  std::this_thread::sleep_for(100ms);
  force_graph_rate(48000);
  player.wait_for_notes();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_LE(support::count_of(errors, "\n"), 1u) << errors;
  EXPECT_EQ(support::count_of(errors, "\n"), support::count_of(errors, "keldravon: no sound: the sound server went away or changed its rate")) << errors;

  // Replaced at the new rate without a note asking: the next note is converted, whole.
  ASSERT_TRUE(open_at(player, 48000, 2s)) << "a stream at the graph's new rate";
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
  force_graph_rate(tone::SAMPLE_RATE);
  ASSERT_TRUE(open_at(player, tone::SAMPLE_RATE, 2s)) << "a stream at our rate again";
  const Heard heard = support::play_and_hear_note(
      *server, player, [&] { player.start_note(440.0, 0.4); }, tone::NOTE_FRAMES);
  EXPECT_EQ(support::differs(heard, 0, tone::make_samples(440.0, 0.4)), "");
  player.hold_open(false);
}

// A second output beside the test's sink, as a headset plugged in is, then made the desktop's
// default and taken away again, while the window is active: each note played half a second
// after a change is heard, whole, where the default now is. (The tests' capture is a stream of
// the desktop's, so the session manager takes it to the default sink's monitor: what it hears
// is what the player would.)
TEST_P(Graph, NotesFollowTheDefaultOutputWhereverItGoes) {
  tone::Player& player = start_player(tone::SAMPLE_RATE);
  player.hold_open(true);  // the window is active
  run({"pw-cli", "create-node", "adapter",
       "{ factory.name = support.null-audio-sink node.name = headphones media.class = Audio/Sink "
       "audio.position = [ MONO ] monitor.channel-volumes = false object.linger = true }"});
  const auto make_default = [](const std::string& sink) {
    run({"pw-metadata", "0", "default.configured.audio.sink", "{ \"name\": \"" + sink + "\" }", "Spa:String:JSON"});
  };
  const auto expect_note_heard = [&](const char* where) {
    std::this_thread::sleep_for(500ms);
    ::testing::internal::CaptureStderr();
    const Heard heard = hear_note(440.0, 0.4);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << where;
    EXPECT_EQ(support::differs(heard, 0, tone::make_samples(440.0, 0.4)), "") << where;
    EXPECT_TRUE(player.stats().snapshot().in_graph) << where;
  };
  make_default("headphones");
  expect_note_heard("on the new default");
  make_default("capture");
  expect_note_heard("back on the first");
  make_default("headphones");
  std::this_thread::sleep_for(500ms);
  run({"pw-cli", "destroy", "headphones"});  // unplugged: the default goes back to the test's sink
  expect_note_heard("after the default output went away");
  player.hold_open(false);
}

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

INSTANTIATE_TEST_SUITE_P(Servers, Graph, ::testing::Values(support::Server::pipewire),
                         ::testing::PrintToStringParamName());

}  // namespace

int main(int argc, char** argv) {
  tone::put_graph_library_in_front(argv);  // as the program does, the server being the test's own
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
