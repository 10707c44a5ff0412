// The instrument on Wayland, natively (Qt's wayland platform, not X11 through Xwayland): on a
// private Weston compositor with its headless back end, in a runtime folder of its own. The real
// executable maps its window there with its title, application id and size, and prints nothing;
// and in this process, a Wayland client of the same compositor, a circle pressed through the
// accessibility interface reaches the instrument's play function. (What a press sounds like is
// the sound tier's business.) Every test skips, saying why, where Weston cannot start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/shell.h"
#include "tests/support/process.h"
#include "tests/support/server_private.h"
#include "tests/support/shown_window.h"
#include "tests/support/sound_server.h"

namespace {

constexpr const char* SOCKET = "wayland-keldravon";

// Started by main before the QApplication, which connects to it.
struct Compositor {
  std::unique_ptr<support::SoundServer> desktop;  // the environment: a private runtime folder
  std::unique_ptr<support::Background> weston;
  std::string why_not;  // "" once it answers
};
Compositor compositor;

void start_compositor() {
  if (!support::server_private::on_path("weston")) {
    compositor.why_not = "no weston here (Debian package weston)";
    return;
  }
  // A desktop's environment without its sound server (as the start-up tests have it), so that
  // the program under test neither finds the user's server nor starts one; its runtime folder
  // holds the compositor's socket too.
  compositor.desktop = support::make_server(support::Server::pulse, /*start_now=*/false);
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
  compositor.weston = std::make_unique<support::Background>(
      std::vector<std::string>{"weston", "--backend=headless-backend.so", std::string("--socket=") + SOCKET,
                               "--idle-time=0", "--width=1920", "--height=1080"});
  const std::string socket = runtime + "/" + SOCKET;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!support::server_private::socket_answers(socket)) {
    if (std::chrono::steady_clock::now() > until) {
      compositor.why_not = "weston did not answer on " + socket + " within 10 s";
      compositor.weston.reset();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  setenv("WAYLAND_DISPLAY", SOCKET, 1);
}

// The protocol messages WAYLAND_DEBUG prints, "[1234.567]  -> xdg_toplevel@14.set_title(...)"
// for a request and "[1234.567] wl_surface@7.enter(...)" for an event, apart from the program's
// own lines.
struct Stderr {
  std::vector<std::string> protocol, program;
};

bool is_protocol_message(const std::string& line) {
  const std::size_t close = line.find("] ");
  return line.size() > 2 && line[0] == '[' && close != std::string::npos &&
         line.find_first_not_of(" 0123456789.", 1) == close;
}

Stderr split(const std::string& err) {
  Stderr lines;
  std::size_t start = 0;
  while (start < err.size()) {
    const std::size_t end = std::min(err.find('\n', start), err.size());
    const std::string line = err.substr(start, end - start);
    (is_protocol_message(line) ? lines.protocol : lines.program).push_back(line);
    start = end + 1;
  }
  return lines;
}

// Whether the program sent (" -> ") or received a message to or from an object of `interface`
// (any id) that begins with `message`, as in ("xdg_toplevel", ".set_title(\"KELDRAVON\")").
bool exchanged(const Stderr& lines, bool sent, const std::string& interface, const std::string& message) {
  for (const std::string& line : lines.protocol) {
    const std::size_t after_time = line.find("] ") + 2;
    const bool request = line.compare(after_time, 4, " -> ") == 0;
    if (request != sent) continue;
    const std::size_t at = after_time + (request ? 4 : 0);
    if (line.compare(at, interface.size() + 1, interface + "@") != 0) continue;
    const std::size_t id_end = line.find_first_not_of("0123456789", at + interface.size() + 1);
    if (id_end != std::string::npos && line.compare(id_end, message.size(), message) == 0) return true;
  }
  return false;
}

constexpr int RUN_FOR_S = 10;

TEST(Wayland, TheProgramMapsNativelyWithItsTitleAppIdAndSize) {
  if (!compositor.why_not.empty()) GTEST_SKIP() << compositor.why_not;
  // Weston offers no server-side decorations, so Qt draws its own around the window; without
  // them the window's geometry is the program's own size. The program runs for a while and is
  // ended: long enough to map under a sanitizer on a machine busy with the other sanitizer's
  // tests, where 3 s once was not.
  const support::ProcessResult result = support::run_process({KELDRAVON_BIN},
                                                             {{"QT_QPA_PLATFORM", "wayland"},
                                                              {"WAYLAND_DISPLAY", SOCKET},
                                                              {"WAYLAND_DEBUG", "client"},
                                                              {"QT_WAYLAND_DISABLE_WINDOWDECORATION", "1"},
                                                              {"DISPLAY", ""}},
                                                             RUN_FOR_S);
  EXPECT_TRUE(result.timed_out) << "still running after " << RUN_FOR_S << " s; exit " << result.exit_code;
  const Stderr lines = split(result.err);
  std::string program;
  for (const std::string& line : lines.program) program += line + "\n";
  EXPECT_EQ(program, "") << "the program's own lines on standard error";
  ASSERT_FALSE(lines.protocol.empty()) << "no Wayland messages: not a native Wayland client";
  EXPECT_TRUE(exchanged(lines, true, "xdg_toplevel", ".set_title(\"KELDRAVON\")"));
  EXPECT_TRUE(exchanged(lines, true, "xdg_toplevel", ".set_app_id(\"org.example.keldravon\")"));
  const std::string size = std::to_string(app::WINDOW_WIDTH) + ", " + std::to_string(app::WINDOW_HEIGHT);
  EXPECT_TRUE(exchanged(lines, true, "xdg_surface", ".set_window_geometry(0, 0, " + size + ")"));
  // The compositor puts a surface on an output only once it is mapped.
  EXPECT_TRUE(exchanged(lines, false, "wl_surface", ".enter(wl_output@")) << "mapped";
}

class WaylandWindow : public support::ShownWindow {
 protected:
  void SetUp() override {
    if (!compositor.why_not.empty()) GTEST_SKIP() << compositor.why_not;
    ShownWindow::SetUp();
  }
};

TEST_F(WaylandWindow, ACirclePressedThroughAccessibilityPlays) {
  ASSERT_EQ(QGuiApplication::platformName(), "wayland");
  QAccessibleInterface* notes = QAccessible::queryAccessibleInterface(in.canvas);
  ASSERT_NE(notes, nullptr);
  QAccessibleInterface* a4 = notes->child(12);
  ASSERT_EQ(a4->text(QAccessible::Name), "A4 — key m");
  a4->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(played, std::vector<double>{freq_of("A4")});
  EXPECT_TRUE(is_white(circle_of("A4")));
}

}  // namespace

// The compositor comes before the QApplication, which connects to it; listing the tests (CTest's
// discovery) starts neither.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  start_compositor();
  qputenv("QT_QPA_PLATFORM", compositor.why_not.empty() ? "wayland" : "offscreen");
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
