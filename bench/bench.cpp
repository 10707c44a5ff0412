// What a player feels, measured on the real program and real (private) sound servers: the time
// from a key press to its sound, glitches over a long run, polyphony, start-up, idle cost.
// Prints one `name: value` line per figure: the sound figures once per server, prefixed with its
// name (`pulse_`, `pipewire_`), the others once, unprefixed. Each server is measured in a child
// process of its own, as the audio library must not have seen the other.
// Usage: keldravon_bench [--quick]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell.h"
#include "input/input.h"
#include "tests/support/sound_server.h"
#include "tone/tone.h"

namespace {

using namespace std::chrono_literals;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * (values.size() - 1) + 0.5)];
}

std::string prefix;  // "pulse_", "pipewire_"; "" for figures that do not depend on the server

void print(const char* name, double value) {
  std::printf("%s%s: %.3f\n", prefix.c_str(), name, value), std::fflush(stdout);
}

// CPU seconds of a process, or of one of its threads.
double cpu_seconds_of(pid_t pid, pid_t thread = 0) {
  std::ifstream stat("/proc/" + std::to_string(pid) + (thread ? "/task/" + std::to_string(thread) : "") + "/stat");
  std::string field;
  for (int i = 1; i <= 13 && stat >> field; ++i) {
  }
  double utime = 0, stime = 0;
  stat >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// This process's CPU, less the thread that reads the sound server's capture for the benchmark.
double own_cpu_seconds(const support::SoundServer& server) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  double all =
      usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  for (pid_t thread : server.capture_threads()) all -= cpu_seconds_of(getpid(), thread);
  return all;
}

struct Bench {
  support::Server kind;
  std::unique_ptr<support::SoundServer> server;
  tone::Player player;
  app::Instrument in;
  std::mt19937 random{12};
  std::vector<char> keys;

  explicit Bench(support::Server server_kind) : kind(server_kind), server(support::make_server(kind)) {
    in.player = &player;
    app::start_up(in);
    in.root->show();
    (void)QTest::qWaitForWindowExposed(in.root.get());
    for (const auto& [text, note] : input::key_to_note) keys.push_back(text[0]);
  }

  void press_random_key() { QTest::keyClick(in.root.get(), keys[random() % keys.size()]); }

  // Key presses `interval` apart; returns the timings of the notes they played.
  std::vector<tone::NoteTiming> press_keys(int count, std::chrono::milliseconds interval) {
    player.stats().take_timings();
    player.stats().record_timings(true);
    for (int i = 0; i < count; ++i) {
      press_random_key();
      QTest::qWait(static_cast<int>(interval.count()));
    }
    player.wait_for_notes();
    player.stats().record_timings(false);
    return player.stats().take_timings();
  }
};

void key_latency(Bench& bench) {
  const auto timings = bench.press_keys(150, 100ms);
  std::vector<double> pickup, to_dac;
  for (const tone::NoteTiming& t : timings) {
    pickup.push_back((t.picked_up_ns - t.requested_ns) / 1e6);
    to_dac.push_back((t.first_sample_dac_ns - t.requested_ns) / 1e6);
  }
  print("pickup_ms_median", percentile(pickup, 0.5));
  print("pickup_ms_p99", percentile(pickup, 0.99));
  print("key_to_dac_ms_median", percentile(to_dac, 0.5));
  print("key_to_dac_ms_p99", percentile(to_dac, 0.99));
}

void long_run(Bench& bench, double seconds) {
  const std::uint64_t underflows = bench.player.stats().snapshot().underflows;
  const std::uint64_t missed = bench.server->missed_cycles();
  const int notes = static_cast<int>(seconds * 12.5);
  const support::Heard heard =
      support::play_and_hear(*bench.server, bench.player, [&] { bench.press_keys(notes, 80ms); }, 0);
  print("run_notes", notes);
  const tone::Stats::Snapshot stats = bench.player.stats().snapshot();
  print("underflows", static_cast<double>(stats.underflows - underflows));
  // The two ways a dropout shows that the underflow flag misses: silence the server inserted in
  // the exact capture, and graph cycles that ended before a client had finished (PipeWire).
  print("inserted_gaps", static_cast<double>(heard.inserted_gaps));
  if (bench.kind == support::Server::pipewire)
    print("missed_graph_cycles", static_cast<double>(bench.server->missed_cycles() - missed));
  print("max_callback_gap_ms", stats.max_callback_gap_s * 1e3);
  std::printf("# %sbuffering after the run: %lu x %d; two captures %s\n", prefix.c_str(), stats.frames_per_buffer,
              stats.buffers, heard.captures_disagreed ? "disagreed (the fuller one counted)" : "agreed, or only one");
}

void polyphony(Bench& bench) {
  tone::Stats& stats = bench.player.stats();
  int best = 0;
  for (int voices : {64, 128, 256, 512}) {
    const tone::Stats::Snapshot before = stats.snapshot();
    double load = 0;
    const support::Heard heard = support::play_and_hear(
        *bench.server, bench.player,
        [&] {
          for (int i = 0; i < voices; ++i) bench.player.start_note(130.8128 * (1 + i % 16), 0.5 / voices);
          std::this_thread::sleep_for(150ms);
          const tone::Stats::Snapshot sounding = stats.snapshot();
          std::this_thread::sleep_for(250ms);
          const tone::Stats::Snapshot later = stats.snapshot();
          const double period_ns = 1e9 * static_cast<double>(later.frames_per_buffer) / tone::SAMPLE_RATE;
          load = static_cast<double>(later.busy_ns - sounding.busy_ns) / period_ns /
                 std::max<double>(1, static_cast<double>(later.callbacks - sounding.callbacks));
        },
        0);
    const std::uint64_t underflows = stats.snapshot().underflows - before.underflows;
    if (voices == 64) print("callback_load_64", load);
    std::printf("# %d voices: callback load %.4f, underflows %llu, inserted gaps %zu\n", voices, load,
                static_cast<unsigned long long>(underflows), heard.inserted_gaps);
    if (underflows == 0 && heard.inserted_gaps == 0)
      best = voices;
    else
      break;
  }
  print("max_voices_without_underflow", best);
}

// The sound server's own CPU (all its processes) over `window`, in percent.
double server_cpu_percent(Bench& bench, std::chrono::seconds window) {
  const auto cpu = [&bench] {
    double seconds = 0;
    for (pid_t pid : bench.server->processes()) seconds += cpu_seconds_of(pid);
    return seconds;
  };
  const double before = cpu();
  std::this_thread::sleep_for(window);
  return 100 * (cpu() - before) / static_cast<double>(window.count());
}

void idle(Bench& bench, std::chrono::seconds after, std::chrono::seconds window, double server_alone) {
  std::this_thread::sleep_for(after);
  std::printf("# stream open while idle: %s\n", bench.player.stream_open() ? "yes" : "no");
  const double own = own_cpu_seconds(*bench.server);
  const double server = server_cpu_percent(bench, window);
  print("idle_cpu_percent", 100 * (own_cpu_seconds(*bench.server) - own) / static_cast<double>(window.count()));
  // The test sink renders silence all the time, client or not: only what we add counts.
  std::printf("# sound server with no client at all: %.2f %% of a core\n", server_alone);
  print("idle_server_cpu_percent", std::max(0.0, server - server_alone));
  const auto timings = bench.press_keys(1, 0ms);
  if (!timings.empty())
    print("first_note_after_idle_ms", (timings[0].first_sample_dac_ns - timings[0].requested_ns) / 1e6);
}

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
    _exit(127);
  }
  close(out[1]);
  char buffer[128] = {};
  const ssize_t n = read(out[0], buffer, sizeof buffer - 1);
  close(out[0]);
  waitpid(pid, nullptr, 0);
  if (n <= 0) return {0, 0};
  char* rest = nullptr;
  const double painted_ns = std::strtod(buffer, &rest);
  const double peak_rss_kb = std::strtod(rest, nullptr);
  return {(painted_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(started).count()) / 1e6,
          peak_rss_kb / 1024};
}

void startup(const std::string& probe) {
  const std::string own_prefix = std::exchange(prefix, "");
  std::vector<double> app_ms, bare_ms, app_rss, bare_rss;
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
  prefix = own_prefix;
}

// Runs this program again for one server (see main), and waits for it.
void run_for(const char* self, support::Server kind, bool quick) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, "--server", support::name_of(kind), quick ? "--quick" : nullptr, static_cast<char*>(nullptr));
    _exit(127);
  }
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  const char* server_name = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) server_name = argv[++i];
  }
  if (!server_name) {
    for (support::Server kind : support::SERVERS) {
      if (const std::string why = support::why_unavailable(kind); !why.empty()) {
        std::printf("# %s: not measured: %s\n", support::name_of(kind), why.c_str());
        continue;
      }
      std::fflush(stdout);
      run_for(argv[0], kind, quick);
    }
    return 0;
  }
  const support::Server kind =
      std::strcmp(server_name, "pipewire") == 0 ? support::Server::pipewire : support::Server::pulse;
  prefix = std::string(support::name_of(kind)) + "_";

  qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::string probe =
      std::string(argv[0]).substr(0, std::string(argv[0]).rfind('/') + 1) + "keldravon_first_paint";
  QApplication application(argc, argv);
  Bench bench(kind);
  std::printf(kind == support::Server::pulse
                  ? "# sound server: private PulseAudio, pipe sink, float32 mono 44100 Hz\n"
                  : "# sound server: private PipeWire with WirePlumber, null sink at 44100 Hz, captured in the "
                    "graph twice\n");
  const double server_alone = server_cpu_percent(bench, 10s);

  bench.press_keys(3, 200ms);  // the stream is open from here on
  print("output_latency_ms", bench.player.stats().snapshot().output_latency_s * 1e3);
  key_latency(bench);
  long_run(bench, quick ? 8 : 60);
  polyphony(bench);
  // The start-up figures do not depend on the server: measured once, beside the first.
  if (kind == support::SERVERS[0]) startup(probe);  // the sound server's own clock keeps running meanwhile
  idle(bench, quick ? 5s : 60s, 10s, server_alone);
  print("capture_overruns", static_cast<double>(bench.server->capture_overruns()));
  return 0;
}
