#include "tone/core.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <string>

namespace tone {
namespace {

// Lines of notes failing at the same moment, one after another.
std::mutex error_mutex;

}  // namespace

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
  line.append(what);
  line += '\n';
  const std::lock_guard lock(error_mutex);
  // Nothing sensible is left to do when standard error itself cannot be written.
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}

namespace {

thread_local bool quiet_thread = false;

ssize_t write_unless_quiet(void*, const char* text, size_t size) {
  if (quiet_thread) return static_cast<ssize_t>(size);
  for (size_t written = 0; written < size;) {
    const ssize_t n = write(STDERR_FILENO, text + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // nothing sensible is left to do when standard error cannot be written
    written += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

}  // namespace

void quiet_standard_error_on_this_thread() {
  // The stream every thread reaches as `stderr` becomes one that writes to the same descriptor,
  // unbuffered as before, but for the quiet threads. Once, before any of them is quiet.
  static const bool filtered = [] {
    FILE* stream = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, write_unless_quiet, nullptr, nullptr});
    if (!stream) return false;
    setvbuf(stream, nullptr, _IONBF, 0);
    stderr = stream;  // glibc's standard streams are plain variables, there to be set
    return true;
  }();
  quiet_thread = filtered;
}

}  // namespace tone
