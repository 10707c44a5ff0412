// Start-up failures, seen from outside: the real executable in a child process.
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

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

}  // namespace
