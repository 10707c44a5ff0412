#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tone/core.h"

namespace {

// A library's own lines, printed on a thread that runs its code, go nowhere; another thread's
// lines get through as they are written, and ours from any thread.
TEST(Report, OnlyOurLinesGetThroughFromAQuietThread) {
  ::testing::internal::CaptureStderr();
  std::thread([] {
    tone::quiet_standard_error_on_this_thread();
    std::fprintf(stderr, "Expression '%s' failed\n", "ret");
    tone::report("no sound: one");
  }).join();
  std::fprintf(stderr, "another thread's line\n");
  std::thread([] { tone::report("no sound: two"); }).join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "keldravon: no sound: one\nanother thread's line\nkeldravon: no sound: two\n");
}

}  // namespace
