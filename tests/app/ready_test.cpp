// The audio output is opened ahead of the first note when the player reaches for the
// instrument, so that a note after a pause need not wait for it; unused, it still closes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QTest>
#include <functional>

#include "tests/support/shown_window.h"
#include "tests/support/sound_server.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr auto IDLE_CLOSE = 300ms;

class Ready : public ::testing::TestWithParam<support::Server> {
 protected:
  void SetUp() override {
    if (!server) GTEST_SKIP() << support::why_unavailable(GetParam());
    ASSERT_EQ(player.error(), "");
    in.player = &player;
    ASSERT_TRUE(support::show_window(in));
  }

  std::unique_ptr<support::SoundServer> server =
      support::why_unavailable(GetParam()).empty() ? support::make_server(GetParam()) : nullptr;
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
      {"the window gains the focus",
       [&] {
         QEvent activate(QEvent::WindowActivate);
         QApplication::sendEvent(in.root.get(), &activate);
       }},
      {"a key that plays nothing goes down", [&] { QTest::keyClick(in.root.get(), Qt::Key_F1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(support::eventually([&] { return !player.stream_open(); }, 5s)) << "closed as idle";
    c.reach();
    EXPECT_TRUE(support::eventually([&] { return player.stream_open(); }, 3s));
  }
  player.wait_for_notes();
  EXPECT_EQ(player.stats().snapshot().frames_mixed, 0u) << "reaching plays nothing";
  EXPECT_TRUE(support::eventually([&] { return !player.stream_open(); }, 5s)) << "unused, it still closes";
}

INSTANTIATE_TEST_SUITE_P(Servers, Ready, ::testing::ValuesIn(support::SERVERS),
                         [](const auto& info) { return support::name_of(info.param); });

}  // namespace
