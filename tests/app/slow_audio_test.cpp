// The window never waits for the audio library. The real program on a private virtual X display,
// with an audio library that takes seconds to start (preloaded, as a slow device probe) or a sound
// server stalled while it starts: the window is shown at once, and a key typed into it flashes its
// circle while the library is still starting. Once the library is up, a key plays its note whole;
// a library that fails after all ends the program with one line, as a quick failure does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "arc/geometry.h"
#include "pitch/pitch.h"
#include "tests/support/process.h"
#include "tests/support/sound_server.h"
#include "tests/support/sound_test.h"
#include "tests/support/virtual_display.h"
#include "tone/core.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto LIBRARY_DELAY = std::chrono::milliseconds(PA_INIT_DELAY_MS);  // support/pa_init_slow.cpp's
constexpr auto STALL = 4s;  // the sound server's, from just before the program starts
// Half the library's delay leaves a busy machine room to show the window and still tells a window
// that waited for the library (docs/performance.md, Start-up, for how soon it shows).
constexpr auto SHOWN_WITHIN = LIBRARY_DELAY / 2;
// A key's flash is looked for until this long before the library (or the server) could answer.
constexpr auto MARGIN = 500ms;
constexpr const char* KEY = "m";  // A4's key
constexpr const char* NOTE = "A4";
constexpr double START_VOLUME = 0.4;  // app::Instrument's, at every start
constexpr const char* START_FAILURE = "keldravon: no sound: the audio library (PortAudio) cannot start";
constexpr const char* A_NOTE_FAILED = "keldravon: no sound: ";

class SlowAudio : public support::SoundTest {
 protected:
  void SetUp() override {
    SoundTest::SetUp();
    if (IsSkipped()) return;
    if (const std::string why = support::why_no_virtual_display(); !why.empty()) GTEST_SKIP() << why;
    display = std::make_unique<support::VirtualDisplay>();
  }

  void TearDown() override {
    if (server) server->resume();  // if a stalled server's test ended early
    if (!program.joinable()) return;
    if (window && display->shown(window)) display->request_close(window);
    program.join();  // within run_process's bound
  }

  // Starts the program with `env` too, and finds its window and the circle of NOTE in it.
  void start(std::map<std::string, std::string> env) {
    env.insert(display->env().begin(), display->env().end());
    // What the sanitizers find in the uninstrumented libraries of Qt's X11 platform, and the
    // preloaded library's place before their runtime, are not this test's business (see
    // startup_test): ThreadSanitizer's reports go to the server's private folder, away from the
    // standard error this test reads.
    const std::string tsan_log = std::string(std::getenv("HOME")) + "/tsan";
    env.insert({{"ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0"},
                {"TSAN_OPTIONS", "exitcode=0:log_path=" + tsan_log}});
    started = Clock::now();
    program = std::thread([this, env] { result = support::run_process({KELDRAVON_BIN}, env, 40); });
    window = display->wait_for_window("KELDRAVON", started + 10s);
    const auto mapped = Clock::now();
    if (window) find_circle(started + 10s);
    const auto painted = Clock::now();
    const auto ms = [this](Clock::time_point t) {
      return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - started).count());
    };
    std::printf("the window was mapped %d ms and painted %d ms after the program started\n", ms(mapped), ms(painted));
    RecordProperty("mapped_ms", ms(mapped));
    RecordProperty("painted_ms", ms(painted));
    ASSERT_NE(window, 0u) << "no window titled KELDRAVON";
    ASSERT_NE(centre_x, 0) << "the circle of " << NOTE << " was not painted";
    EXPECT_LT(painted - started, SHOWN_WITHIN) << "the window was shown without waiting for the library";
  }

  // The centre of NOTE's circle in the window, once it is painted: looked for by its colour right
  // of where the canvas puts it, since the octave strip left of the canvas is as wide as its font.
  void find_circle(Clock::time_point until) {
    const arc::Circles circles = arc::arc_layout(pitch::generate_notes(3, 3));
    const arc::Circle& circle = circles[static_cast<std::size_t>(arc::circle_of(circles, NOTE)) - 1];
    const std::uint32_t colour = *arc::color_rgb(circle.color);
    const int r = static_cast<int>(circle.disc.r);
    const int left = static_cast<int>(circle.disc.x) - r, top = static_cast<int>(circle.disc.y) - 2 * r;
    const int width = 200 + 2 * r, height = 4 * r;  // the strip is narrower than 200 pixels
    do {
      const std::vector<std::uint32_t> image = display->pixels(window, left, top, width, height);
      long count = 0, sum_x = 0, sum_y = 0;
      for (int i = 0; i < static_cast<int>(image.size()); ++i) {
        if (image[static_cast<std::size_t>(i)] != colour) continue;
        ++count;
        sum_x += i % width;
        sum_y += i / width;
      }
      if (count > 2 * r * r) {  // most of the disc (pi r^2, its outline included)
        centre_x = left + static_cast<int>(sum_x / count);
        centre_y = top + static_cast<int>(sum_y / count);
        return;
      }
      std::this_thread::sleep_for(10ms);
    } while (Clock::now() < until);
  }

  // Types KEY with the pointer over the canvas above the circle (clear of every circle, so no
  // tooltip covers it) and watches the circle's centre: true once it is white, false if not by
  // `until`.
  bool key_flashes(Clock::time_point until) {
    std::thread typing([this] { display->type_key(window, centre_x, 20, KEY); });
    bool white = false;
    do {
      const std::vector<std::uint32_t> pixel = display->pixels(window, centre_x, centre_y, 1, 1);
      white = pixel.size() == 1 && pixel[0] == 0xFFFFFF;
      if (!white) std::this_thread::sleep_for(5ms);
    } while (!white && Clock::now() < until);
    typing.join();
    return white;
  }

  // KEY sounds NOTE whole, exactly as computed, on what the server played. A note the output
  // could not yet play (it may be still recovering) is heard as too short and typed again.
  void expect_key_plays() {
    const double freq = pitch::generate_notes(3, 3).NOTE_FREQS.at(NOTE);
    const support::Heard heard = support::hear_note(
        *server,
        [this] {
          display->type_key(window, centre_x, 20, KEY);
          server->capture_for(1.5);  // the note, with room for its stream to open
        },
        tone::NOTE_FRAMES);
    EXPECT_EQ(support::differs(heard, 0, tone::make_samples(freq, START_VOLUME)), "");
  }

  // Closes the window and waits for the program, which ends as usual, having said nothing but why
  // a note was not played (the one typed while the output could not play it, and any typed again
  // while it recovered).
  void close_and_expect_a_clean_end() {
    display->request_close(window);
    program.join();
    EXPECT_FALSE(result.timed_out) << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    for (const std::string& line : result.stderr_lines()) EXPECT_EQ(line.rfind(A_NOTE_FAILED, 0), 0u) << line;
    std::printf("the program said:\n%s", result.err.c_str());
  }

  std::unique_ptr<support::VirtualDisplay> display;
  Clock::time_point started;
  std::thread program;
  support::ProcessResult result;  // once `program` is joined
  std::uint32_t window = 0;
  int centre_x = 0, centre_y = 0;
};

TEST_P(SlowAudio, TheWindowAnswersWhileTheLibraryIsSlowToStartAndPlaysOnceItHas) {
  ASSERT_NO_FATAL_FAILURE(start({{"LD_PRELOAD", PA_INIT_SLOW}}));
  EXPECT_TRUE(key_flashes(started + LIBRARY_DELAY - MARGIN)) << "a key flashed its circle while the library started";
  std::this_thread::sleep_until(started + LIBRARY_DELAY + 1s);  // the library is up
  expect_key_plays();
  close_and_expect_a_clean_end();
}

// The failure is told as when the library fails at once: one line, and the window goes.
TEST_P(SlowAudio, ALibrarySlowToFailLetsTheWindowAnswerAndThenIsOneLineAndACleanFailure) {
  ASSERT_NO_FATAL_FAILURE(start({{"LD_PRELOAD", PA_INIT_SLOW_FAILS}}));
  EXPECT_TRUE(key_flashes(started + LIBRARY_DELAY - MARGIN)) << "a key flashed its circle while the library started";
  program.join();
  EXPECT_FALSE(result.timed_out) << result.err;
  EXPECT_EQ(result.exit_code, 1) << result.err;
  // Beside that line, the note typed meanwhile says why it was not played, as every such note does.
  const std::vector<std::string> lines = result.stderr_lines();
  EXPECT_EQ(lines.size(), 2u) << result.err;
  const auto failures = std::count_if(lines.begin(), lines.end(),
                                      [](const std::string& line) { return line.rfind(START_FAILURE, 0) == 0; });
  EXPECT_EQ(failures, 1) << result.err;
  for (const std::string& line : lines) EXPECT_EQ(line.rfind(A_NOTE_FAILED, 0), 0u) << line;
}

// Nothing was played, so there is nothing to wait for or to tell: the program leaves before the
// library has started, without a word.
TEST_P(SlowAudio, ClosingWhileTheLibraryIsSlowToStartLeavesAtOnceAndQuietly) {
  ASSERT_NO_FATAL_FAILURE(start({{"LD_PRELOAD", PA_INIT_SLOW}}));
  display->request_close(window);
  program.join();
  EXPECT_LT(Clock::now() - started, LIBRARY_DELAY - MARGIN) << "it left before the library was up";
  EXPECT_FALSE(result.timed_out) << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

TEST_P(SlowAudio, TheWindowAnswersWhileTheSoundServerStallsAndPlaysOnceItIsBack) {
  server->pause();
  const auto paused = Clock::now();
  ASSERT_NO_FATAL_FAILURE(start({}));
  EXPECT_TRUE(key_flashes(paused + STALL - MARGIN)) << "a key flashed its circle while the server stalled";
  std::this_thread::sleep_until(paused + STALL);
  server->resume();
  expect_key_plays();
  close_and_expect_a_clean_end();
}

INSTANTIATE_TEST_SUITE_P(Servers, SlowAudio, ::testing::ValuesIn(support::SERVERS),
                         ::testing::PrintToStringParamName());

}  // namespace
