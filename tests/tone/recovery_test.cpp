// The sound server missing or dying under the player: each affected note reports one line, and
// the next note after the server is back plays, without restarting anything. Every test runs
// on each server through ALSA (recovery_test), and on PipeWire from inside its graph as the
// program plays there (recovery_graph_test: this file built with RECOVERY_IN_GRAPH, whose main
// starts the binary over with PipeWire's JACK library in front, as the program does).
//
// Each test needs a process whose audio library has never seen a server (or this test's own
// server), so each runs as its own CTest case (see tests/CMakeLists.txt).
#include <gtest/gtest.h>
#include <portaudio.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/sound_server.h"
#include "tests/support/sound_test.h"
#include "tone/core.h"
#include "tone/graph.h"
#include "tone/tone.h"

namespace {

using namespace std::chrono_literals;
using support::count_of;

// The server is made unstarted: each test starts it when its story needs it.
class Recovery : public support::SoundTest {
 protected:
  Recovery() : SoundTest(/*start_now=*/false) {}

  void SetUp() override {
    SoundTest::SetUp();
    if (IsSkipped()) return;
#ifdef RECOVERY_IN_GRAPH
    if (!tone::graph_library_in_front()) GTEST_SKIP() << "PipeWire's JACK library (pipewire-jack) is not installed";
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the graph's thread cannot be followed by ThreadSanitizer (see graph_test)";
#endif
#endif
  }

  // Plays one note and checks that the server played it whole, without a word. On a stream
  // never opened before, the output first settles on its buffering (its notes must be quiet too).
  static void expect_note_plays(support::SoundServer& server, tone::Player& player, bool settle = false) {
    ::testing::internal::CaptureStderr();
    if (settle) support::settle(server, player);
    const support::Heard heard =
        support::play_and_hear_note(server, player, [&] { player.start_note(440.0, 0.4); }, tone::NOTE_FRAMES);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(support::differs(heard, 0, tone::make_samples(440.0, 0.4)), "");
  }

  // True once a player with a short idle close has closed its stream (waits at most 5 s).
  static bool closed_when_idle(tone::Player& player) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (player.stream_open() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return !player.stream_open();
  }
};

TEST_P(Recovery, NoServerAtStartThenOneStarts) {
  tone::Player player;
  ASSERT_EQ(player.error(), "") << "no sound server is not a failure of the audio library";

  ::testing::internal::CaptureStderr();
  player.start_note(440.0, 0.4);
  player.start_note(660.0, 0.4);
  player.wait_for_notes();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(errors, "\n"), 2u) << errors;
  EXPECT_EQ(count_of(errors, "keldravon: "), 2u) << errors;
  EXPECT_EQ(count_of(errors, "keldravon: no sound: "), 2u) << errors;
  EXPECT_GE(count_of(errors, "no sound server or audio device is reachable"), 1u) << "the likely cause, in plain words";
  server->start();
  expect_note_plays(*server, player, /*settle=*/true);
}

TEST_P(Recovery, ServerKilledWhileNotesSound) {
  server->start();
  tone::Player player({.idle_close = std::chrono::milliseconds(300)});
  ASSERT_EQ(player.error(), "");
  expect_note_plays(*server, player, /*settle=*/true);

  ::testing::internal::CaptureStderr();
  for (double freq : {261.6256, 329.6276, 391.9954}) player.start_note(freq, 0.3);
  std::this_thread::sleep_for(150ms);
  server->kill();
  const auto killed = std::chrono::steady_clock::now();
  player.wait_for_notes();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(errors, "\n"), 3u) << errors;
  EXPECT_EQ(count_of(errors, "keldravon: no sound: the sound server went away"), 3u) << errors;
  EXPECT_LT(took, 2.5) << "the workers notice and end";

  // The next note meets a server that is gone: one line, ours, whatever PortAudio's ALSA code
  // prints underneath. Through ALSA the library still lists the server's device, and its own
  // words on the failed open are kept in the line for a bug report; from the graph, the library
  // went down with the stream, and started afresh it finds nothing to open.
  ::testing::internal::CaptureStderr();
  player.start_note(440.0, 0.3);
  player.wait_for_notes();
  const std::string next = ::testing::internal::GetCapturedStderr();
#ifdef RECOVERY_IN_GRAPH
  EXPECT_EQ(next, "keldravon: no sound: no sound server or audio device is reachable\n");
#else
  EXPECT_EQ(count_of(next, "\n"), 1u) << next;
  bool library_words = false;
  for (PaError code = paNotInitialized; code <= paBadBufferPtr; ++code)
    library_words |= next.ends_with(std::string("(") + Pa_GetErrorText(code) + ")\n");
  EXPECT_TRUE(library_words) << next;
#endif

  // A new server's graph may drop a block at a note's edge while it starts, which no output can
  // see; as after the first start, the output settles on it, quietly, before a note is judged.
  server->start();
  expect_note_plays(*server, player, /*settle=*/true);
  // The player plays on as ever: after a pause the stream closes as idle, the next note opens
  // another, and at the end the player closes (one that gave up would fail the test).
  EXPECT_TRUE(closed_when_idle(player));
  expect_note_plays(*server, player);
}

TEST_P(Recovery, AnIdleStreamIsClosedAndTheNextNoteOpensAnother) {
  server->start();
  tone::Player player({.idle_close = std::chrono::milliseconds(300)});
  ASSERT_EQ(player.error(), "");
  expect_note_plays(*server, player, /*settle=*/true);
  ASSERT_TRUE(player.stream_open()) << "open while notes come";
  EXPECT_TRUE(closed_when_idle(player));
  expect_note_plays(*server, player);
}

TEST_P(Recovery, AServerRestartedWhileIdleStillPlaysTheNextNote) {
  // A server that went away and came back while no note sounded leaves nothing behind: the next
  // note is played, without a word. (An idle stream kept open, stopped, to be started again,
  // would hang PortAudio here: its start on a server that is gone never returns.)
  server->start();
  tone::Player player({.idle_close = std::chrono::milliseconds(300)});
  ASSERT_EQ(player.error(), "");
  expect_note_plays(*server, player, /*settle=*/true);
  ASSERT_TRUE(closed_when_idle(player));
  // Taken away at once, the stream is closed a moment later (in the graph, the library ends with
  // it): the server goes once nothing of ours is open. (Killed during that close, PortAudio's
  // JACK code may still abort the process: the manual page's BUGS.)
  std::this_thread::sleep_for(200ms);
  server->kill();
  server->start();
  expect_note_plays(*server, player);
}

TEST_P(Recovery, ANoteWhoseStreamIsSlowToOpenIsPlayedOnceItRuns) {
  // Opening a stream can take long: the server answers slowly, or the audio library starts over
  // after a server came back, on a busy machine. The note waits for it and is played then, not
  // reported as stalled for time spent before it could play.
  if (GetParam() == support::Server::pipewire)
    GTEST_SKIP() << "PipeWire's ALSA plugin opens a stream without waiting for a stalled server; the stream's "
                    "first callback waits instead, which is a stall like any other";
  server->start();
  tone::Player player({.idle_close = std::chrono::milliseconds(300)});
  ASSERT_EQ(player.error(), "");
  expect_note_plays(*server, player, /*settle=*/true);
  ASSERT_TRUE(closed_when_idle(player));

  ::testing::internal::CaptureStderr();
  int dropouts = 0;  // a server coming back from a stall may cost the fresh stream one
  const support::Heard heard = support::play_and_hear(
      *server, player,
      [&] {
        server->pause();  // the note's stream cannot open until the server answers
        player.start_note(440.0, 0.4);
        std::this_thread::sleep_for(1800ms);
        server->resume();
      },
      /*retries=*/0, &dropouts);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(heard.samples.empty()) << "the note was played";
  if (dropouts == 0) {
    EXPECT_GE(heard.end - heard.begin, tone::NOTE_FRAMES) << "the note was played to its end";
  }
}

#ifdef RECOVERY_IN_GRAPH
INSTANTIATE_TEST_SUITE_P(Graph, Recovery, ::testing::Values(support::Server::pipewire),
                         [](const auto&) { return std::string("pipewire_graph"); });
#else
INSTANTIATE_TEST_SUITE_P(Servers, Recovery, ::testing::ValuesIn(support::SERVERS), ::testing::PrintToStringParamName());
#endif

}  // namespace

#ifdef RECOVERY_IN_GRAPH
int main(int argc, char** argv) {
  tone::put_graph_library_in_front(argv);  // as the program does, the server being the test's own
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
#endif
