// Start-up, seen from outside: the real executable in a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/sound_server.h"
#include "tests/support/sound_test.h"
#include "tests/support/virtual_display.h"
#include "tone/core.h"

namespace {

using support::Server;

// The offscreen platform used here warns once that it cannot pass size hints to a window
// manager; that line is Qt's own and not the program's.
std::vector<std::string> program_lines(const support::ProcessResult& result) {
  std::vector<std::string> lines;
  for (const std::string& line : result.stderr_lines())
    if (line != "This plugin does not support propagateSizeHints()") lines.push_back(line);
  return lines;
}

TEST(Startup, NoDisplayIsOneLineAndACleanFailure) {
  const support::ProcessResult result =
      support::run_process({KELDRAVON_BIN}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", "xcb"}}, 20);
  EXPECT_FALSE(result.timed_out);
  EXPECT_FALSE(result.signaled) << "died of signal " << result.signal;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stderr_lines().size(), 1u) << result.err;
  EXPECT_NE(result.err.find("keldravon: cannot open the window"), std::string::npos) << result.err;
  EXPECT_TRUE(result.out.empty()) << result.out;
}

TEST(Startup, UnreachableDisplayIsOneLineAndACleanFailure) {
  const support::ProcessResult result =
      support::run_process({KELDRAVON_BIN}, {{"DISPLAY", ":97"}, {"QT_QPA_PLATFORM", "xcb"}}, 20);
  EXPECT_FALSE(result.signaled) << "died of signal " << result.signal;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stderr_lines().size(), 1u) << result.err;
  EXPECT_NE(result.err.find(":97"), std::string::npos) << result.err;
}

TEST(Startup, AnAudioLibraryThatCannotStartIsOneLineAndACleanFailure) {
  const auto absent = support::make_server(Server::pulse, /*start_now=*/false);  // a desktop-like environment, XDG_RUNTIME_DIR included
  const support::ProcessResult result = support::run_process(
      {KELDRAVON_BIN},
      {{"QT_QPA_PLATFORM", "offscreen"}, {"LD_PRELOAD", PA_INIT_FAILS}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}},
      20);
  EXPECT_FALSE(result.timed_out) << "it must not go on to open its window";
  EXPECT_FALSE(result.signaled) << "died of signal " << result.signal;
  EXPECT_EQ(result.exit_code, 1);
  const auto lines = program_lines(result);
  ASSERT_EQ(lines.size(), 1u) << result.err;
  EXPECT_EQ(lines[0].rfind("keldravon: no sound: the audio library (PortAudio) cannot start", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("(Internal PortAudio error)"), std::string::npos) << "its own words, for a bug report";
}

TEST(Startup, WithoutASoundServerTheWindowOpensQuietly) {
  const auto absent = support::make_server(Server::pulse, /*start_now=*/false);  // points the child at a server that is not there
  const support::ProcessResult result = support::run_process({KELDRAVON_BIN}, {{"QT_QPA_PLATFORM", "offscreen"}}, 2);
  EXPECT_TRUE(result.timed_out) << "still running after 2 s: " << result.err;
  EXPECT_TRUE(program_lines(result).empty()) << result.err;
}

TEST(Startup, ANormalStartPrintsNothing) {
  const auto server = support::make_server(Server::pulse);
  const support::ProcessResult result = support::run_process({KELDRAVON_BIN}, {{"QT_QPA_PLATFORM", "offscreen"}}, 2);
  EXPECT_TRUE(result.timed_out) << "still running after 2 s: " << result.err;
  EXPECT_TRUE(program_lines(result).empty()) << result.err;
}

std::string contents_of(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), {}};
}

// How the process `pid` is a client of the private PipeWire server, in the graph's own view
// (pw-dump): "jack" inside the graph, "alsa" through PipeWire's ALSA plugin, "" not at all.
std::string client_api_of(int pid) {
  const QJsonDocument dump =
      QJsonDocument::fromJson(QByteArray::fromStdString(support::run_process({"pw-dump"}, {}, 10).out));
  for (const QJsonValue& object : dump.array()) {
    const QJsonObject props = object["info"]["props"].toObject();
    if (object["type"] == "PipeWire:Interface:Client" && props["application.process.id"].toInt() == pid)
      return props["client.api"].toString().toStdString();
  }
  return "";
}

// The quantum the graph runs at now: the spacing of most of the cycles the capture saw.
std::uint64_t graph_quantum(support::SoundServer& server) {
  server.take_capture();
  server.capture_for(0.3);
  std::uint64_t first = 0;
  const std::size_t count = server.take_capture(&first).size();
  const std::vector<support::SoundServer::Anchor> cycles = server.anchors(first, first + count);
  std::map<std::uint64_t, int> spacings;
  for (std::size_t i = 1; i < cycles.size(); ++i) ++spacings[cycles[i].index - cycles[i - 1].index];
  const auto most = std::max_element(spacings.begin(), spacings.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  return most == spacings.end() ? 0 : most->first;
}

// On PipeWire, started as a user starts it: a library folder of their own on LD_LIBRARY_PATH, one
// of Qt's own options on the command line, no display but Qt's offscreen one. The program starts
// itself over with PipeWire's JACK library in front and, its window active, holds a stream inside
// the graph, at the quantum it asks for while it is alone there; it is still itself to the
// system (its name for ps and pgrep, its arguments, the user's libraries still found) and says
// nothing.
TEST(Startup, OnPipeWireItStartsOverIntoTheGraphAsTheUserStartedIt) {
  if (const std::string why = support::why_unavailable(Server::pipewire); !why.empty()) GTEST_SKIP() << why;
  if (access(GRAPH_LIBRARY_DIR "/libjack.so.0", R_OK) != 0)
    GTEST_SKIP() << "PipeWire's JACK library (pipewire-jack) is not installed";
  const auto server = support::make_server(Server::pipewire);
  const std::string own_libraries = std::string(std::getenv("HOME")) + "/.local/lib";
  const std::vector<std::string> argv = {KELDRAVON_BIN, "-platform", "offscreen"};
  // ThreadSanitizer's reports on the libraries of Qt and PipeWire go to the server's folder (see
  // Closing below); the program is killed, so no leak check runs.
  const std::map<std::string, std::string> env = {
      {"QT_QPA_PLATFORM", ""},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
      {"LD_LIBRARY_PATH", own_libraries},
      {"TSAN_OPTIONS", "exitcode=0:log_path=" + std::string(std::getenv("HOME")) + "/tsan"}};

  std::atomic<int> pid{0};
  std::atomic<bool> ended{false};
  support::ProcessResult result;
  std::thread program([&] {
    result = support::run_process(argv, env, 30, [&](int child) { pid = child; });
    ended = true;
  });
  // In the graph once its stream opens, a moment after its window shows.
  std::string api;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       api.empty() && !ended && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(100)))
    if (pid != 0) api = client_api_of(pid);
  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_FALSE(ended) << "it ended, exit status " << result.exit_code << ": " << result.err;
  EXPECT_EQ(api, "jack") << "inside the graph, not through ALSA (\"alsa\") nor not at all (\"\")";
  EXPECT_EQ(contents_of(proc + "/comm"), "keldravon\n") << "the name ps, top, pgrep and pkill know it by";
  std::string arguments;
  for (const std::string& argument : argv) arguments += argument + '\0';
  EXPECT_EQ(contents_of(proc + "/cmdline"), arguments);
  std::string environment = contents_of(proc + "/environ");
  std::replace(environment.begin(), environment.end(), '\0', '\n');
  EXPECT_NE(environment.find("\nLD_LIBRARY_PATH=" GRAPH_LIBRARY_DIR ":" + own_libraries + "\n"), std::string::npos)
      << "PipeWire's JACK library in front of the user's own, once";
  if (api == "jack") {
    std::uint64_t quantum = 0;
    for (int look = 0; look < 5 && quantum != 128; ++look) quantum = graph_quantum(*server);
    EXPECT_EQ(quantum, 128u) << "frames at 44100 Hz: the graph runs at what the program asks for";
  }

  if (!ended) kill(pid, SIGKILL);
  program.join();
  EXPECT_TRUE(result.signaled) << "still running until killed";
  EXPECT_TRUE(program_lines(result).empty()) << result.err;
}

// A broken ALSA configuration makes the audio library abort inside its initialisation; the
// program finds it first and says what to look at.
TEST(Startup, ABrokenAlsaConfigurationIsOneLineAndACleanFailure) {
  const auto absent = support::make_server(Server::pulse, /*start_now=*/false);  // a desktop-like environment, XDG_RUNTIME_DIR included
  const std::string dir = ::testing::TempDir();
  const std::string garbled = dir + "/garbled-asound.conf";
  std::ofstream(garbled) << "pcm.!default {{{\n";
  for (const auto& [config, why] : {std::pair{dir + "/missing-asound.conf", "Cannot access file"},
                                    std::pair{garbled, "Unexpected char"}}) {
    const support::ProcessResult result =
        support::run_process({KELDRAVON_BIN}, {{"QT_QPA_PLATFORM", "offscreen"}, {"ALSA_CONFIG_PATH", config}}, 20);
    EXPECT_FALSE(result.signaled) << config << ": died of signal " << result.signal;
    EXPECT_EQ(result.exit_code, 1) << config;
    const auto lines = program_lines(result);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0].rfind("keldravon: no sound: the ALSA configuration cannot be read", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(why), std::string::npos) << lines[0];
  }
}

// Waits until the server has played sound and then 0.3 s of silence: a note heard to its end.
// False if that does not happen within `limit`.
bool note_heard_out(support::SoundServer& server, std::chrono::seconds limit) {
  constexpr std::size_t QUIET_AFTER = tone::SAMPLE_RATE * 3 / 10;
  const auto until = std::chrono::steady_clock::now() + limit;
  bool sounded = false;
  std::size_t quiet = 0;
  while (std::chrono::steady_clock::now() < until) {
    server.capture_for(0.05);
    for (const float sample : server.take_capture()) {
      sounded = sounded || sample != 0.0f;
      quiet = sample != 0.0f ? 0 : quiet + 1;
    }
    if (sounded && quiet >= QUIET_AFTER) return true;
  }
  return false;
}

class Closing : public support::SoundTest {};

// The real program on a virtual display: a press on the canvas, then the window's close button
// while the note sounds. The window goes, the note plays to its end, then the process leaves.
TEST_P(Closing, ClosingTheWindowLetsASoundingNoteFinish) {
  if (const std::string why = support::why_no_virtual_display(); !why.empty()) GTEST_SKIP() << why;
  support::VirtualDisplay display;
  // Under the sanitizers, the real program on Qt's X11 platform loads libraries that are not
  // instrumented (Qt's X11 and D-Bus modules, libdbus, glib): ThreadSanitizer reports their own
  // handoffs, and the leak check what libdbus and the unloaded ALSA plugins keep to the end. The
  // suite's suppressions cannot be used here: the program unloads plugins they name, which
  // ThreadSanitizer refuses. This test is about closing; the program's own races and leaks are
  // the in-process tests' business.
  std::map<std::string, std::string> env = display.env();
  env.insert({{"ASAN_OPTIONS", "detect_leaks=0"}, {"TSAN_OPTIONS", "exitcode=0"}});

  support::ProcessResult result;
  std::chrono::steady_clock::time_point ended;
  std::thread program([&] {
    result = support::run_process({KELDRAVON_BIN}, env, 30);
    ended = std::chrono::steady_clock::now();
  });
  const std::uint32_t window = display.wait_for_window("KELDRAVON", std::chrono::steady_clock::now() + std::chrono::seconds(20));
  const auto press = [&] {
    support::run_process({"xdotool", "mousemove", "--window", std::to_string(window), "600", "300", "click", "1"},
                         env, 10);
  };
  // A first note is heard out before the next press: a program still starting up on a slow
  // machine takes both clicks at once, and two notes sound together.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  press();
  ASSERT_TRUE(note_heard_out(*server, std::chrono::seconds(15))) << "the first click played a note";
  server->take_capture();
  server->take_witness();
  press();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the note sounds
  const auto closed = window ? display.request_close(window) : std::chrono::steady_clock::now();
  program.join();
  ASSERT_NE(window, 0u) << "no window titled KELDRAVON";

  const double took = std::chrono::duration<double>(ended - closed).count();
  EXPECT_FALSE(result.timed_out) << "closing the window ends the program: " << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_GE(took, 0.25) << "it stayed for the rest of the note";
  server->capture_for(0.2);
  const support::Heard heard = support::take_heard(*server);
  // From its first sample to its last: a dropout on a busy machine may have cost the note some
  // in between (PipeWire plays silence in place of a late quantum), but not its end.
  EXPECT_GE(heard.end - heard.begin, tone::NOTE_FRAMES) << "the note played to its end";
  ASSERT_FALSE(heard.samples.empty());
  EXPECT_NEAR(*std::max_element(heard.samples.begin(), heard.samples.end()), 0.4, 1e-3) << "at the volume set";
  std::printf("closed %.3f s before the program left\n", took);
}

INSTANTIATE_TEST_SUITE_P(Servers, Closing, ::testing::ValuesIn(support::SERVERS), ::testing::PrintToStringParamName());

}  // namespace
