/*
 * Runs the probe program in a child process, reads two numbers from its standard output through a
 * pipe, and reduces repeated runs in two modes to medians. The parent notes the time before the
 * fork and the child reports when it painted, so the elapsed time spans two processes and relies
 * on both reading the same machine-wide steady clock.
 */
#include "bench/startup.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "bench/harness.h"
#include "bench/statistics.h"

namespace bench {
namespace {

// Runs the start-up probe once; returns milliseconds to the first painted frame and peak RSS.
std::pair<double, double> start_once(const std::string& probe, const char* mode) {
  int out[2];
  if (pipe(out) != 0) return {0, 0};
  const auto started = std::chrono::steady_clock::now().time_since_epoch();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(probe.c_str(), probe.c_str(), mode, static_cast<char*>(nullptr));
    // Leaves without flushing the stdio buffers copied from the parent, whose pending output would
    // otherwise appear twice.
    _exit(127);
  }
  // While the parent held this end open, read() would wait forever on a child that exits without
  // writing.
  close(out[1]);
  char buffer[128] = {};
  const ssize_t n = read(out[0], buffer, sizeof buffer - 1);
  close(out[0]);
  waitpid(pid, nullptr, 0);
  if (n <= 0) return {0, 0};
  char* rest = nullptr;
  const double painted_ns = std::strtod(buffer, &rest);
  // Continues where the first number stopped. "5000000000 51200" with a start at 4800000000 gives
  // 200 ms and 50 MB.
  const double peak_rss_kb = std::strtod(rest, nullptr);
  return {(painted_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(started).count()) / 1e6,
          peak_rss_kb / 1024};
}

}  // namespace

void startup(const std::string& probe) {
  std::vector<double> app_ms, bare_ms, app_rss, bare_rss;
  // Alternating the modes spreads any drift in the machine's speed over both sets.
  for (int i = 0; i < 20; ++i) {
    const auto [a, a_rss] = start_once(probe, "app");
    const auto [b, b_rss] = start_once(probe, "bare");
    app_ms.push_back(a), app_rss.push_back(a_rss);
    bare_ms.push_back(b), bare_rss.push_back(b_rss);
  }
  std::printf("# first paint: instrument %.1f ms, bare window %.1f ms (medians of 20)\n", percentile(app_ms, 0.5),
              percentile(bare_ms, 0.5));
  print("startup_ratio", percentile(app_ms, 0.5) / percentile(bare_ms, 0.5));
  std::printf("# peak RSS: instrument %.1f MB, bare window %.1f MB (medians)\n", percentile(app_rss, 0.5),
              percentile(bare_rss, 0.5));
  print("rss_over_bare_mb", percentile(app_rss, 0.5) - percentile(bare_rss, 0.5));
}

}  // namespace bench
