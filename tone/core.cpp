/*
 * Computes a note's samples, reads the steady clock and writes error lines, keeping no state
 * between calls.
 */
#include "tone/core.h"

#include <unistd.h>

#include <cmath>
#include <numbers>
#include <string>

namespace tone {

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::vector<double> make_samples(double freq, double volume) {
  std::vector<double> samples(NOTE_FRAMES);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    // Taken from k afresh, so rounding does not accumulate; the last is 22049 / 44100, one step
    // short of 0.5 s.
    const double t = static_cast<double>(k) / SAMPLE_RATE;
    samples[k] = volume * std::sin(2 * std::numbers::pi * freq * t);
  }
  return samples;
}

void report(std::string_view what) {
  std::string line = "keldravon: ";
  // Appended by its length, so `what` needs no terminating null.
  line.append(what);
  line += '\n';
  // Nothing sensible is left to do when standard error itself cannot be written.
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace tone
