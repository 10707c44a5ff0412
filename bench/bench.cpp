// What a player feels, measured on the real program and real (private) sound servers: the time
// from a key press to its sound and how evenly it keeps, glitches over a long run with a core
// kept busy, polyphony, idle cost, the first note after a pause, start-up.
// Prints one `name: value` line per figure. What depends on the sound server is measured once per
// server, each in a process of its own, and prefixed `pulse_` or `pipewire_`.
// Usage: keldravon_bench [--quick] [pulse|pipewire|startup]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/shell.h"
#include "input/input.h"
#include "tests/support/shown_window.h"
#include "tests/support/sound_server.h"
#include "tone/tone.h"

namespace {

using namespace std::chrono_literals;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * (values.size() - 1) + 0.5)];
}

void print(const char* name, double value) {
  std::printf("%s: %.3f\n", name, value), std::fflush(stdout);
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

// How long each part runs. The pause before the last notes outlasts the output's idle close
// (30 s) in both, so that their first note opens a stream, as after any pause.
struct Plan {
  std::chrono::seconds settling, run, idle, server_alone;
  int rhythm_notes;
};
constexpr Plan FULL{60s, 300s, 60s, 10s, 20};
constexpr Plan QUICK{10s, 20s, 35s, 3s, 8};

// Another process keeping one core busy, as a player's other programs would.
class BusyCore {
 public:
  BusyCore() : pid_(fork()) {
    if (pid_ != 0) return;
    // Without our descriptors: a copy of a sound-server connection kept open here would keep a
    // closed stream's node alive in the server's graph, and new streams would never start.
    close_range(3, ~0U, 0);
    volatile unsigned long spin = 0;  // volatile: a loop without side effects may be dropped
    for (;;) spin = spin + 1;
  }
  ~BusyCore() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  BusyCore(const BusyCore&) = delete;
  BusyCore& operator=(const BusyCore&) = delete;

 private:
  pid_t pid_;
};

struct Bench {
  explicit Bench(support::Server kind_in)
      : kind(kind_in), server(support::make_server(kind)), prefix(support::name_of(kind)) {
    prefix += '_';
    in.player = &player;
    support::show_window(in);
    for (const auto& [text, note] : input::key_to_note) keys.push_back(text[0]);
  }

  void print(const char* name, double value) const { ::print((prefix + name).c_str(), value); }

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

  support::Server kind;
  std::unique_ptr<support::SoundServer> server;  // before the player: it points the audio library at itself
  std::string prefix;
  tone::Player player;
  app::Instrument in;
  std::mt19937 random{12};
  std::vector<char> keys;
};

// What a stretch of playing did to the output, from the output's own counters and the server's
// exact output.
struct Stretch {
  tone::Stats::Snapshot before;
  std::uint64_t missed_before;

  explicit Stretch(Bench& bench)
      : before(bench.player.stats().snapshot()), missed_before(bench.server->missed_cycles()) {
    bench.server->take_capture();
    bench.server->take_witness();
  }

  void print(Bench& bench, const std::string& part) const {
    bench.server->capture_for(0.2);
    const support::Heard heard = support::take_heard(*bench.server);
    const tone::Stats::Snapshot after = bench.player.stats().snapshot();
    const auto figure = [&](const char* name, double value) { bench.print((part + name).c_str(), value); };
    figure("underflows", static_cast<double>(after.underflows - before.underflows));
    figure("dropouts", static_cast<double>(after.dropouts - before.dropouts));
    figure("inserted_gaps", static_cast<double>(heard.inserted_gaps));
    // The underflow flag misses most dropouts: the server's own count of graph cycles in which
    // a client had not delivered (PipeWire) and the silence inserted in its output tell them.
    if (bench.kind == support::Server::pipewire)  // the only one that keeps such a count
      figure("missed_graph_cycles", static_cast<double>(bench.server->missed_cycles() - missed_before));
    if (heard.captures_disagreed) std::printf("# %s%stwo captures disagreed; the fuller one counted\n", bench.prefix.c_str(), part.c_str());
    figure("late_starts", static_cast<double>(after.late_starts - before.late_starts));
  }
};

void print_buffering(Bench& bench) {
  const tone::Stats::Snapshot stats = bench.player.stats().snapshot();
  std::printf("# %ssettled on %lu frames x %d buffers\n", bench.prefix.c_str(), stats.frames_per_buffer, stats.buffers);
  bench.print("frames_per_buffer", static_cast<double>(stats.frames_per_buffer));
  bench.print("buffers", stats.buffers);
  bench.print("output_latency_ms", stats.output_latency_s * 1e3);
  bench.print("start_delay_ms", stats.start_delay_s * 1e3);
}

// The first minute: the output finds the buffering this server sustains.
void settling(Bench& bench, std::chrono::seconds length) {
  const Stretch stretch(bench);
  bench.press_keys(static_cast<int>(length.count() * 25 / 2), 80ms);
  stretch.print(bench, "settling_");
}

// Keys at 12.5 per second, notes overlapping, after the settling.
void steady_run(Bench& bench, std::chrono::seconds length) {
  const Stretch stretch(bench);
  const int notes = static_cast<int>(length.count() * 25 / 2);
  const auto timings = bench.press_keys(notes, 80ms);
  std::vector<double> pickup, to_dac;
  for (const tone::NoteTiming& t : timings) {
    pickup.push_back((t.picked_up_ns - t.requested_ns) / 1e6);
    to_dac.push_back((t.first_sample_dac_ns - t.requested_ns) / 1e6);
  }
  bench.print("run_notes", notes);
  stretch.print(bench, "");
  bench.print("key_to_dac_ms_p1", percentile(to_dac, 0.01));
  bench.print("key_to_dac_ms_median", percentile(to_dac, 0.5));
  bench.print("key_to_dac_ms_p99", percentile(to_dac, 0.99));
  bench.print("pickup_ms_median", percentile(pickup, 0.5));
  bench.print("pickup_ms_p99", percentile(pickup, 0.99));
  bench.print("max_callback_gap_ms", bench.player.stats().snapshot().max_callback_gap_s * 1e3);
}

// One note (A4) again and again at uneven, known moments, far enough apart not to overlap, and
// where each begins in the server's own output.
struct HeardNotes {
  std::vector<tone::NoteTiming> timings;
  std::vector<double> requested_ms, heard_ms;  // from the first request; from the capture's start
};

// False, with a line saying so, if the starts found in the capture do not match the notes.
bool hear_notes(Bench& bench, int notes, const char* what, HeardNotes& heard) {
  const double volume = bench.in.current_volume.value();
  const float second_sample = static_cast<float>(volume * std::sin(2 * M_PI * 440.0 / tone::SAMPLE_RATE));
  bench.server->take_capture();
  bench.server->take_witness();
  bench.player.stats().take_timings();
  bench.player.stats().record_timings(true);
  for (int i = 0; i < notes; ++i) {
    QTest::keyClick(bench.in.root.get(), 'm');  // A4
    QTest::qWait(600 + static_cast<int>(bench.random() % 40));
  }
  bench.player.wait_for_notes();
  bench.player.stats().record_timings(false);
  heard.timings = bench.player.stats().take_timings();
  bench.server->capture_for(0.2);
  const std::vector<float> capture = bench.server->take_capture();
  std::vector<std::size_t> starts;  // a note's first sample is 0, its second is known
  for (std::size_t i = 32; i < capture.size(); ++i)
    if (capture[i] == second_sample && capture[i - 1] == 0.0f &&
        std::all_of(&capture[i - 32], &capture[i - 1], [](float s) { return s == 0.0f; }))
      starts.push_back(i - 1);
  if (starts.size() != heard.timings.size() || starts.empty()) {
    std::printf("# %s%s: %zu starts found for %zu notes, not measured\n", bench.prefix.c_str(), what, starts.size(),
                heard.timings.size());
    return false;
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::int64_t since_first_ns = heard.timings[i].requested_ns - heard.timings[0].requested_ns;
    heard.requested_ms.push_back(static_cast<double>(since_first_ns) / 1e6);
    heard.heard_ms.push_back(static_cast<double>(starts[i]) * 1e3 / tone::SAMPLE_RATE);
  }
  return true;
}

// The rhythm as heard: the spread of (heard start - request) over a run of notes is how much the
// instrument bends the player's rhythm, by the server's clock and not the output's estimate of it.
//
// A sink's sample clock and the system clock that times the keys run at slightly different
// rates (PulseAudio's pipe sink here: 160 to 630 ppm fast, from run to run), so at the nominal
// rate the heard starts drift away from the requests by a few milliseconds over the part, the
// same for any placement of the notes. The spread is taken around the straight line that best
// fits the starts against the requests; the drift and the spread without it are printed beside.
void heard_rhythm(Bench& bench, int notes) {
  const tone::Stats::Snapshot before = bench.player.stats().snapshot();
  HeardNotes heard;
  if (!hear_notes(bench, notes, "heard rhythm", heard)) return;
  const std::vector<double>& requested_ms = heard.requested_ms;
  const std::vector<double>& heard_ms = heard.heard_ms;
  const auto spread = [](const std::vector<double>& offsets) {
    const auto [low, high] = std::minmax_element(offsets.begin(), offsets.end());
    return *high - *low;
  };
  // Least squares: heard = intercept + slope * requested.
  const std::size_t count = heard_ms.size();
  const double n = static_cast<double>(count);
  const double mean_x = std::accumulate(requested_ms.begin(), requested_ms.end(), 0.0) / n;
  const double mean_y = std::accumulate(heard_ms.begin(), heard_ms.end(), 0.0) / n;
  double sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < count; ++i) {
    sxx += (requested_ms[i] - mean_x) * (requested_ms[i] - mean_x);
    sxy += (requested_ms[i] - mean_x) * (heard_ms[i] - mean_y);
  }
  const double slope = sxx > 0 ? sxy / sxx : 1;
  std::vector<double> nominal, around_fit;
  for (std::size_t i = 0; i < count; ++i) {
    nominal.push_back(heard_ms[i] - requested_ms[i]);
    around_fit.push_back(heard_ms[i] - mean_y - slope * (requested_ms[i] - mean_x));
  }
  const tone::Stats::Snapshot after = bench.player.stats().snapshot();
  // What else could bend the heard starts: a dropout (it shifts every later note), a stream
  // swapped between notes, or a delay still being learnt by a stream opened just before.
  std::printf("# %sheard rhythm: the sink's clock %+.0f ppm against the system's; spread at the nominal rate "
              "%.3f ms; dropouts seen meanwhile %llu; buffering %lu x %d, then %lu x %d; start delay %.2f, then "
              "%.2f ms\n",
              bench.prefix.c_str(), (slope - 1) * 1e6, spread(nominal),
              static_cast<unsigned long long>(after.dropouts - before.dropouts), before.frames_per_buffer,
              before.buffers, after.frames_per_buffer, after.buffers, before.start_delay_s * 1e3,
              after.start_delay_s * 1e3);
  bench.print("heard_rhythm_spread_ms", spread(around_fit));
}

void polyphony(Bench& bench) {
  tone::Stats& stats = bench.player.stats();
  int best = 0;
  for (int voices : {64, 128, 256, 512}) {
    const tone::Stats::Snapshot before = stats.snapshot();
    bench.server->take_capture();
    bench.server->take_witness();
    for (int i = 0; i < voices; ++i) bench.player.start_note(130.8128 * (1 + i % 16), 0.5 / voices);
    std::this_thread::sleep_for(150ms);
    const tone::Stats::Snapshot sounding = stats.snapshot();
    std::this_thread::sleep_for(250ms);
    const tone::Stats::Snapshot later = stats.snapshot();
    const double period_ns = 1e9 * static_cast<double>(later.frames_per_buffer) / tone::SAMPLE_RATE;
    const double load = static_cast<double>(later.busy_ns - sounding.busy_ns) / period_ns /
                        std::max<double>(1, static_cast<double>(later.callbacks - sounding.callbacks));
    bench.player.wait_for_notes();
    bench.server->capture_for(0.2);
    const support::Heard heard = support::take_heard(*bench.server);
    const std::uint64_t underflows = stats.snapshot().underflows - before.underflows;
    if (voices == 64) bench.print("callback_load_64", load);
    std::printf("# %s%d voices: callback load %.4f, underflows %llu, inserted gaps %zu\n", bench.prefix.c_str(), voices, load,
                static_cast<unsigned long long>(underflows), heard.inserted_gaps);
    if (underflows == 0 && heard.inserted_gaps == 0)
      best = voices;
    else
      break;
  }
  bench.print("max_voices_without_underflow", best);
}

// The sound server's own CPU over `window`, in percent.
double server_cpu_percent(Bench& bench, std::chrono::seconds window) {
  const auto total = [&] {
    double seconds = 0;
    for (pid_t pid : bench.server->processes()) seconds += cpu_seconds_of(pid);
    return seconds;
  };
  const double before = total();
  std::this_thread::sleep_for(window);
  return 100 * (total() - before) / static_cast<double>(window.count());
}

void idle(Bench& bench, std::chrono::seconds after, std::chrono::seconds window, double server_alone) {
  std::this_thread::sleep_for(after);
  std::printf("# %sstream open while idle: %s\n", bench.prefix.c_str(), bench.player.stream_open() ? "yes" : "no");
  const double own = own_cpu_seconds(*bench.server);
  const double server = server_cpu_percent(bench, window);
  bench.print("idle_cpu_percent", 100 * (own_cpu_seconds(*bench.server) - own) / static_cast<double>(window.count()));
  // The sink renders silence all the time, client or not: only what we add counts.
  std::printf("# %ssound server with no client at all: %.2f %% of a core\n", bench.prefix.c_str(), server_alone);
  bench.print("idle_server_cpu_percent", std::max(0.0, server - server_alone));
  // Keys after the pause, the stream closed meanwhile: the first key press itself is the first
  // sign. How late the first note comes, by the output's account; and, as heard, how its start
  // sits against the next two notes' (positive: later than they, by their request times).
  const tone::Stats::Snapshot paused = bench.player.stats().snapshot();
  HeardNotes heard;
  const bool found = hear_notes(bench, 3, "notes after the pause", heard);
  if (heard.timings.size() != 3) return;
  const tone::Stats::Snapshot played = bench.player.stats().snapshot();
  const auto to_dac = [&](std::size_t i) {
    return static_cast<double>(heard.timings[i].first_sample_dac_ns - heard.timings[i].requested_ns) / 1e6;
  };
  // A dropout or a swapped stream between the notes would move the next ones as well.
  std::printf("# %snotes after the pause: key to DAC %.2f, %.2f, %.2f ms by the output's account; buffering "
              "%lu x %d before the pause, %lu x %d after the notes; start delay %.2f, then %.2f ms; dropouts seen "
              "meanwhile %llu\n",
              bench.prefix.c_str(), to_dac(0), to_dac(1), to_dac(2), paused.frames_per_buffer, paused.buffers,
              played.frames_per_buffer, played.buffers, paused.start_delay_s * 1e3, played.start_delay_s * 1e3,
              static_cast<unsigned long long>(played.dropouts - paused.dropouts));
  bench.print("first_note_after_idle_ms", to_dac(0));
  if (!found) return;
  const auto lag = [&](std::size_t i) { return heard.heard_ms[i] - heard.requested_ms[i]; };
  bench.print("first_note_after_idle_vs_next_ms", lag(0) - (lag(1) + lag(2)) / 2);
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
}

// Every figure that depends on the sound server, in a process of its own (a process can point
// its audio library at one server only).
void measure(support::Server kind, const Plan& plan, int argc, char** argv) {
  QApplication application(argc, argv);
  Bench bench(kind);
  std::printf("# %s: private server, null sink, float32 mono 44100 Hz, captured exactly\n", support::name_of(kind));
  const double server_alone = server_cpu_percent(bench, plan.server_alone);
  {
    const BusyCore busy;
    settling(bench, plan.settling);
    print_buffering(bench);
    steady_run(bench, plan.run);
    const tone::Stats::Snapshot after = bench.player.stats().snapshot();
    std::printf("# %safter the run: %lu frames x %d buffers\n", bench.prefix.c_str(), after.frames_per_buffer,
                after.buffers);
    heard_rhythm(bench, plan.rhythm_notes);
    polyphony(bench);
  }
  idle(bench, plan.idle, 10s, server_alone);
  bench.print("capture_overruns", static_cast<double>(bench.server->capture_overruns()));
}

}  // namespace

int main(int argc, char** argv) {
  const Plan* plan = &FULL;
  const char* only = nullptr;  // one server's figures only
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      plan = &QUICK;
    else
      only = argv[i];
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::string probe =
      std::string(argv[0]).substr(0, std::string(argv[0]).rfind('/') + 1) + "keldravon_first_paint";
  for (support::Server kind : support::SERVERS) {
    if (only && std::strcmp(only, support::name_of(kind)) != 0) continue;
    if (const std::string why = support::why_unavailable(kind); !why.empty()) {
      std::printf("# %s: not measured: %s\n", support::name_of(kind), why.c_str());
      continue;
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      measure(kind, *plan, argc, argv);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::printf("# %s: the measuring process failed (status %d)\n", support::name_of(kind), status);
  }
  if (!only || std::strcmp(only, "startup") == 0) startup(probe);
  return 0;
}
