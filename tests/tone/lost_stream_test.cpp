// A stream the audio library will neither start nor close: its notes are not lost track of, the
// output goes on with a new stream, and closing ends cleanly. The library's start and close are
// replaced in this executable (the output's calls bind to these), which pass on to the real ones
// while no test refuses.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <portaudio.h>

#include <atomic>
#include <chrono>

#include "tests/support/process.h"
#include "tests/support/sound_server.h"
#include "tests/support/sound_test.h"
#include "tone/core.h"
#include "tone/tone.h"

namespace {

std::atomic<bool> refusing{false};

template <typename Function>
Function* real(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Started all the same when refusing: its callback runs, as after a start that failed late.
extern "C" PaError Pa_StartStream(PaStream* stream) {
  static auto* start = real<PaError(PaStream*)>("Pa_StartStream");
  const PaError error = start(stream);
  return refusing ? paInternalError : error;
}

// PortAudio's own end closes every stream it still has through this too.
extern "C" PaError Pa_CloseStream(PaStream* stream) {
  static auto* close = real<PaError(PaStream*)>("Pa_CloseStream");
  return refusing ? paInternalError : close(stream);
}

namespace {

using namespace std::chrono_literals;

class LostStream : public support::SoundTest {
 protected:
  void TearDown() override { refusing = false; }
};

TEST_P(LostStream, ItsNotesAreWaitedForAndTheNextNoteOpensANewStream) {
  tone::Player player;
  ASSERT_EQ(player.error(), "");
  ::testing::internal::CaptureStderr();
  refusing = true;
  const auto started = std::chrono::steady_clock::now();
  player.start_note(440.0, 0.4);
  player.wait_for_notes();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  refusing = false;
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // Its voice went out on the stream that would not let go, or was given up as on a stall.
  EXPECT_LE(support::count_of(errors, "\n"), 1u) << errors;
  EXPECT_LT(took, 3.0) << "the worker ended within its bound";

  ::testing::internal::CaptureStderr();
  const support::Heard heard =
      support::play_and_hear_note(*server, player, [&] { player.start_note(660.0, 0.4); }, tone::NOTE_FRAMES);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(support::differs(heard, 0, tone::make_samples(660.0, 0.4)), "");
  EXPECT_TRUE(player.close()) << "closing ends within its bound";
}

INSTANTIATE_TEST_SUITE_P(Servers, LostStream, ::testing::ValuesIn(support::SERVERS),
                         ::testing::PrintToStringParamName());

}  // namespace
