// While its window is active the instrument keeps the audio output open, so that a note after a
// pause need not wait for it; once the window is not, the output closes when idle and is opened
// again ahead of the first note when the player reaches for the instrument. A note that finds
// the output closed opens it with itself in the first buffer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>

#include "tests/support/eventually.h"
#include "tests/support/shown_window.h"
#include "tests/support/sound_server.h"
#include "tests/support/sound_test.h"
#include "tone/core.h"
#include "tone/stats.h"
#include "tone/tone.h"

namespace {

using namespace std::chrono_literals;

constexpr auto IDLE_CLOSE = 300ms;

class Ready : public support::SoundTest {
 protected:
  void SetUp() override {
    SoundTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(player.error(), "");
    in.player = &player;
    ASSERT_TRUE(support::show_window(in));
  }

  // Another window takes the focus, as when the player turns to another program.
  void deactivate() {
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    ASSERT_FALSE(in.root->isActiveWindow());
  }
  void activate() {
    in.root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(in.root.get()));
  }

  // True once the output has closed its stream as idle, and it stays closed for a while after
  // (at most 5 s). A stream asked for earlier, as the window came up with the focus, may still be
  // opening on a slow machine, to close again once idle: closed means still closed a while later.
  bool closed_as_idle() {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (support::eventually([&] { return !player.stream_open(); }, 5s)) {
      QTest::qWait(200);  // far longer than opening a stream takes
      if (!player.stream_open()) return true;
      if (std::chrono::steady_clock::now() > give_up) break;
    }
    return false;
  }

  // True if the stream is still open at `until`, looked at every few milliseconds on the way;
  // false as soon as it is seen closed before then.
  bool open_until(std::chrono::steady_clock::time_point until) {
    for (;;) {
      const bool open = player.stream_open();
      // Read after the look: a look that came late, past `until`, says nothing about before it.
      if (std::chrono::steady_clock::now() >= until) return true;
      if (!open) return false;
      QTest::qWait(5);
    }
  }

  // A key's note, judged on what the server played.
  void expect_whole_note() {
    const support::Heard heard = support::play_and_hear_note(
        *server, player, [&] { QTest::keyClick(in.root.get(), 'm'); }, tone::NOTE_FRAMES);
    EXPECT_EQ(support::differs(heard, 0, tone::make_samples(440.0, in.current_volume.value())), "");
  }

  tone::Player player{{.idle_close = IDLE_CLOSE}};
  app::Instrument in;
  QWidget other;
};

TEST_P(Ready, AnActiveWindowKeepsTheOutputOpenAndAnInactiveOneLetsItClose) {
  ASSERT_TRUE(support::eventually([&] { return player.stream_open(); }, 3s)) << "opened as the window came up";
  expect_whole_note();
  QTest::qWait(static_cast<int>(5 * IDLE_CLOSE.count()));
  EXPECT_TRUE(player.stream_open()) << "still open, long past the idle close";
  // After that long pause at the instrument, a glance at another window and back: the idle close
  // counts from the moment the window lost the focus, so the stream is still there for the next
  // note.
  const auto glanced = std::chrono::steady_clock::now();
  deactivate();
  EXPECT_TRUE(open_until(glanced + IDLE_CLOSE * 2 / 3)) << "closed at once, as if idle since the last note";
  activate();
  expect_whole_note();

  deactivate();
  QTest::qWait(static_cast<int>(IDLE_CLOSE.count() / 3));
  EXPECT_TRUE(player.stream_open()) << "idle for a third of the close only";
  EXPECT_TRUE(closed_as_idle());
  activate();
  EXPECT_TRUE(support::eventually([&] { return player.stream_open(); }, 3s)) << "opened again with the focus";
  expect_whole_note();
}

TEST_P(Ready, ReachingForTheInstrumentOpensTheOutputWithoutPlaying) {
  struct Case {
    const char* what;
    std::function<void()> reach;
  };
  const Case cases[] = {
      {"the pointer enters the window",
       [&] {
         QEnterEvent enter(QPointF(20, 20), QPointF(20, 20), QPointF(20, 20));
         QApplication::sendEvent(in.root.get(), &enter);
       }},
      {"the pointer moves over the window, where it rested",
       [&] {
         QMouseEvent move(QEvent::MouseMove, QPointF(40, 300), QPointF(40, 300), Qt::NoButton, Qt::NoButton,
                          Qt::NoModifier);
         QApplication::sendEvent(in.root->windowHandle(), &move);
       }},
      {"the window gains the focus", [&] { activate(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    deactivate();
    ASSERT_TRUE(closed_as_idle());
    c.reach();
    EXPECT_TRUE(support::eventually([&] { return player.stream_open(); }, 3s));
  }
  player.wait_for_notes();
  EXPECT_EQ(player.stats().snapshot().frames_mixed, 0u) << "reaching plays nothing";
  deactivate();
  EXPECT_TRUE(closed_as_idle()) << "unused, it still closes";
}

TEST_P(Ready, ANoteThatFindsTheOutputClosedOpensItWithItsNoteInTheFirstBuffer) {
  deactivate();
  ASSERT_TRUE(closed_as_idle());
  const std::int64_t pressed_ns = tone::steady_now_ns();
  QTest::keyClick(in.root.get(), 'm');
  // The new stream's, read as soon as it comes (PipeWire's graph may take a while to start a
  // stream).
  ASSERT_TRUE(support::eventually([&] { return player.stats().snapshot().first_callback_ns > pressed_ns; }, 5s));
  player.wait_for_notes();
  EXPECT_GT(player.stats().snapshot().first_callback_frames_mixed, 0u)
      << "the note was queued before the stream started";
}

INSTANTIATE_TEST_SUITE_P(Servers, Ready, ::testing::ValuesIn(support::SERVERS), ::testing::PrintToStringParamName());

}  // namespace
