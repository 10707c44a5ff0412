#include "tone/core.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <numbers>
#include <string>

namespace tone {
namespace {

// Where report() writes: standard error, or while it is quiet, what it was before. Held only
// while a line is written and while the quiet begins or ends, so no one waits on a quiet call.
std::mutex error_mutex;
int error_fd = STDERR_FILENO;  // error_mutex

}  // namespace

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::vector<double> make_samples(double freq, double volume) {
  std::vector<double> samples(NOTE_FRAMES);
  for (std::size_t k = 0; k < samples.size(); ++k) {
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
  [[maybe_unused]] const ssize_t written = write(error_fd, line.data(), line.size());
}

QuietStandardError::QuietStandardError() {
  const std::lock_guard lock(error_mutex);
  if (error_fd != STDERR_FILENO) return;  // another is quiet already
  const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int saved = nowhere < 0 ? -1 : fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved >= 0 && dup2(nowhere, STDERR_FILENO) >= 0) {
    error_fd = saved;
    quiet_ = true;
  } else if (saved >= 0) {
    close(saved);
  }
  if (nowhere >= 0) close(nowhere);
}

QuietStandardError::~QuietStandardError() {
  if (!quiet_) return;
  const std::lock_guard lock(error_mutex);
  dup2(error_fd, STDERR_FILENO);
  close(error_fd);
  error_fd = STDERR_FILENO;
}

}  // namespace tone
