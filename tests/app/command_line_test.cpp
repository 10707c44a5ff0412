// The command line, seen from outside: the real executable in a child process with no display
// to reach, so that anything that went on to open the window would fail with status 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

support::ProcessResult run(const std::vector<std::string>& arguments) {
  // The executable's path goes in front as argv[0], so the cases list only what is typed after it.
  std::vector<std::string> argv = {KELDRAVON_BIN};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return support::run_process(argv, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", "xcb"}}, 20);
}

struct Answer {
  std::vector<std::string> arguments;
  const char* printed;  // what standard output starts with
};

TEST(CommandLine, HelpAndVersionPrintAndExitWithoutADisplay) {
  const Answer answers[] = {
      {{"--help"}, "Usage: keldravon [options]\n"},
      {{"-h"}, "Usage: keldravon [options]\n"},
      {{"--help-all"}, "Usage: keldravon [options]\n"},
      {{"--version"}, "keldravon " KELDRAVON_VERSION "\n"},
      {{"-v"}, "keldravon " KELDRAVON_VERSION "\n"},
      {{"-platform", "offscreen", "--version"}, "keldravon " KELDRAVON_VERSION "\n"},  // Qt's own option stands
      {{"-reverse", "--help"}, "Usage: keldravon [options]\n"},
  };
  for (const Answer& answer : answers) {
    // All cases share the checks below, so each failure message carries the arguments that led to
    // it.
    const std::string asked = ::testing::PrintToString(answer.arguments);
    const support::ProcessResult result = run(answer.arguments);
    EXPECT_FALSE(result.signaled) << asked << ": died of signal " << result.signal;
    EXPECT_EQ(result.exit_code, 0) << asked << ": " << result.err;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(result.out.rfind(answer.printed, 0), 0u) << asked << " printed: " << result.out;
    EXPECT_EQ(result.err, "") << asked;
  }
  const std::string help = run({"--help"}).out;
  EXPECT_NE(help.find("--version"), std::string::npos) << help;
  // Equal positions mean that the help either never has "-platform" or has it first as "-platform
  // name". A listed "--platform <name>" coming first would match only the shorter search and so
  // split the two results.
  EXPECT_EQ(help.find("-platform"), help.find("-platform name")) << "Qt's options are only named in --help";
  EXPECT_NE(run({"--help-all"}).out.find("--platform <name>"), std::string::npos) << "--help-all lists them";
  // The loop compared only the beginning; full equality also rules out trailing output.
  EXPECT_EQ(run({"--version"}).out, "keldravon " KELDRAVON_VERSION "\n") << "the version and nothing else";
}

TEST(CommandLine, AnythingElseIsOneLineAndStatusTwo) {
  const struct {
    std::vector<std::string> arguments;
    const char* named;  // what the line must name
  } refusals[] = {
      {{"--bogus"}, "'bogus'"},
      {{"-x"}, "'x'"},
      {{"--help", "--bogus"}, "'bogus'"},  // refused before any help is printed
      {{"notes.txt"}, "'notes.txt'"},
      {{"-platform"}, "'-platform'"},  // Qt's option without its value
  };
  for (const auto& refusal : refusals) {
    const std::string asked = ::testing::PrintToString(refusal.arguments);
    const support::ProcessResult result = run(refusal.arguments);
    EXPECT_FALSE(result.signaled) << asked << ": died of signal " << result.signal;
    // Status 2 tells a refused command line from a failed attempt to open the window, which gives
    // 1.
    EXPECT_EQ(result.exit_code, 2) << asked << ": " << result.err;
    // ASSERT, not EXPECT, because the next line indexes the first element; a failure here leaves
    // the test and skips the remaining refusals.
    ASSERT_EQ(result.stderr_lines().size(), 1u) << asked << ": " << result.err;
    const std::string line = result.stderr_lines()[0];
    EXPECT_EQ(line.rfind("keldravon: ", 0), 0u) << line;
    EXPECT_NE(line.find(refusal.named), std::string::npos) << line;
    EXPECT_NE(line.find("keldravon --help"), std::string::npos) << "says where to look: " << line;
    // For "--help --bogus" this shows that the arguments are checked as a whole before the help is
    // printed.
    EXPECT_EQ(result.out, "") << asked;
  }
}

}  // namespace
