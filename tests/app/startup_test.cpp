// Start-up, seen from outside: the real executable in a child process.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/process.h"
#include "tests/support/pulse_server.h"

namespace {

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
  support::PulseServer absent(/*start_now=*/false);  // a desktop-like environment, XDG_RUNTIME_DIR included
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
  support::PulseServer absent(/*start_now=*/false);  // points the child at a server that is not there
  const support::ProcessResult result = support::run_process({KELDRAVON_BIN}, {{"QT_QPA_PLATFORM", "offscreen"}}, 2);
  EXPECT_TRUE(result.timed_out) << "still running after 2 s: " << result.err;
  EXPECT_TRUE(program_lines(result).empty()) << result.err;
}

TEST(Startup, ANormalStartPrintsNothing) {
  support::PulseServer server;
  const support::ProcessResult result = support::run_process({KELDRAVON_BIN}, {{"QT_QPA_PLATFORM", "offscreen"}}, 2);
  EXPECT_TRUE(result.timed_out) << "still running after 2 s: " << result.err;
  EXPECT_TRUE(program_lines(result).empty()) << result.err;
}

// A broken ALSA configuration makes the audio library abort inside its initialisation; the
// program finds it first and says what to look at.
TEST(Startup, ABrokenAlsaConfigurationIsOneLineAndACleanFailure) {
  support::PulseServer absent(/*start_now=*/false);  // a desktop-like environment, XDG_RUNTIME_DIR included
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

}  // namespace
