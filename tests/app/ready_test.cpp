// The audio output is opened ahead of the first note when the player reaches for the
// instrument, so that a note after a pause need not wait for it; unused, it still closes. A key
// that plays a note is left to its note, which opens the output with itself in the first buffer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QTest>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "tests/support/shown_window.h"
#include "tests/support/sound_server.h"
#include "tests/support/sound_test.h"
#include "tests/support/eventually.h"
#include "tone/core.h"
#include "tone/stats.h"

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

  // True once the output has closed its stream as idle (at most 5 s). A dropout makes it swap
  // the stream for one that buffers more, closed for the moment between the two: closed means
  // still closed a while later.
  bool closed_as_idle() {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (support::eventually([&] { return !player.stream_open(); }, 5s)) {
      QTest::qWait(200);  // far longer than opening the next stream takes
      if (!player.stream_open()) return true;
      if (std::chrono::steady_clock::now() > give_up) break;
    }
    return false;
  }

  tone::Player player{IDLE_CLOSE};
  app::Instrument in;
};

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
      {"the window gains the focus",
       [&] {
         QEvent activate(QEvent::WindowActivate);
         QApplication::sendEvent(in.root.get(), &activate);
       }},
      {"a key that plays nothing goes down", [&] { QTest::keyClick(in.root.get(), Qt::Key_F1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(closed_as_idle());
    c.reach();
    EXPECT_TRUE(support::eventually([&] { return player.stream_open(); }, 3s));
  }
  player.wait_for_notes();
  EXPECT_EQ(player.stats().snapshot().frames_mixed, 0u) << "reaching plays nothing";
  EXPECT_TRUE(closed_as_idle()) << "unused, it still closes";
}

TEST_P(Ready, ANoteKeyAfterAPauseOpensTheOutputWithItsNoteInTheFirstBuffer) {
  ASSERT_TRUE(closed_as_idle());
  const std::int64_t pressed_ns = tone::steady_now_ns();
  QTest::keyClick(in.root.get(), 'm');
  // The new stream's, read as soon as it comes (PipeWire's graph may take a while to start a
  // stream): the note then sounds for half a second, and while it does its stream stays the one
  // it opened, since the output replaces a stream only once no note sounds.
  ASSERT_TRUE(support::eventually([&] { return player.stats().snapshot().first_callback_ns > pressed_ns; }, 5s));
  player.wait_for_notes();
  EXPECT_EQ(player.stats().snapshot().first_callback_voices, 1u) << "the note was queued before the stream started";
}

INSTANTIATE_TEST_SUITE_P(Servers, Ready, ::testing::ValuesIn(support::SERVERS), ::testing::PrintToStringParamName());

}  // namespace
