// The ground the audio core stands on: the fixed note format, the clock every timing is taken
// on, the synthesis, and the one way an error line is written. Includes neither Qt nor an audio
// library, so everything built on it alone (the mixer, the stats) tests in milliseconds.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tone {

inline constexpr int SAMPLE_RATE = 44100;
inline constexpr double DURATION = 0.5;
inline constexpr std::size_t NOTE_FRAMES = static_cast<std::size_t>(SAMPLE_RATE * DURATION);  // 22050

using Clock = std::chrono::steady_clock;
std::int64_t steady_now_ns();  // Clock::now() in nanoseconds since its epoch

// volume * sin(2 pi freq k / SAMPLE_RATE) for k = 0 .. NOTE_FRAMES - 1, in double precision.
// No envelope: the note starts at phase 0 and stops after its last sample.
std::vector<double> make_samples(double freq, double volume);

// Writes "keldravon: <what>" as one line on standard error. One write, so that the lines of
// notes failing at the same moment never interleave. Every error line of the program goes here.
void report(std::string_view what);

// From now on, what this thread writes through the C library's standard error stream (stderr,
// as fprintf and perror do) goes nowhere; other threads' lines get through at once, and
// report()'s from any thread. For the threads that run an audio library's code, which prints
// lines of its own with no way to stop them. Cheap enough for an audio callback: a thread-local
// store after the first call in the process.
void quiet_standard_error_on_this_thread();

}  // namespace tone
