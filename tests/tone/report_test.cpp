#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tone/core.h"

namespace {

void chatter(const std::string& text) {
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
}

// A library's own lines go nowhere while standard error is quiet; ours, from any thread, still
// reach it, and after the quiet everything does again.
TEST(Report, OnlyOurLinesGetThroughWhileStandardErrorIsQuiet) {
  ::testing::internal::CaptureStderr();
  {
    const tone::QuietStandardError quiet;
    chatter("Expression 'x' failed\n");
    tone::report("no sound: one");
    std::thread([] { tone::report("no sound: two"); }).join();
  }
  chatter("after\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keldravon: no sound: one\nkeldravon: no sound: two\nafter\n");
}

}  // namespace
