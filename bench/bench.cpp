// What a player hears, measured on the real program and real (private) sound servers: the time
// from a key press to its first sample in the server's own output, beside a plain PortAudio
// stream played the same way (the reference, reference.h), in a quiet machine, with a core kept
// busy, with another client holding the server at a small quantum and with every core busy;
// glitches over a long run with a core kept busy, the first notes of fresh starts (on a quiet
// machine and with every core busy), polyphony, idle cost, the first note after a pause,
// start-up; and, asked for alone, an hour of play (soak.h).
// Prints one `name: value` line per figure. What depends on the sound server is measured once per
// server, each in a process of its own, and prefixed `pulse_` or `pipewire_`.
// The graph route (the program inside PipeWire's graph, tone/graph.h) is measured as
// `pipewire_graph`, beside a plain JACK client.
// Usage: keldravon_bench [--quick] [pulse|pipewire|pipewire_graph|startup]
//        keldravon_bench soak [--quick] [pulse|pipewire]     (an hour per server; --quick: 10 minutes)
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "bench/matching.h"
#include "bench/reference.h"
#include "bench/soak.h"
#include "bench/statistics.h"
#include "tests/support/process.h"
#include "tests/support/sound_server.h"
#include "tone/core.h"
#include "tone/graph.h"
#include "tone/tone.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

// This process's CPU, less the thread that reads the sound server's capture for the benchmark.
double own_cpu_seconds(const support::SoundServer& server) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  double all =
      usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  for (pid_t thread : server.capture_threads()) all -= cpu_seconds_of(getpid(), thread);
  return all;
}

// The cores this process may run on, as `nproc` counts them.
int cores() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// How long each part runs. The pauses of the idle part outlast the output's idle close (30 s),
// so that whatever keeps a stream open through a pause, or fails to, shows.
struct Plan {
  std::chrono::seconds settling, run, scenario, idle;
  int rhythm_notes;
};
constexpr Plan FULL{60s, 300s, 120s, 60s, 20};
constexpr Plan QUICK{10s, 20s, 20s, 35s, 8};

void print_buffering(Bench& bench) {
  const tone::Stats::Snapshot stats = bench.stats();
  bench.print("frames_per_buffer", static_cast<double>(stats.frames_per_buffer));
  bench.print("buffers", stats.buffers);
}

// The first minute of dense play, on an output that has only played the fresh starts' notes.
void settling(Bench& bench, std::chrono::seconds length) {
  const Stretch stretch(bench);
  bench.press_keys(static_cast<int>(length.count() * 25 / 2), 80ms);
  stretch.print(bench, "settling_");
}

// Keys at 12.5 per second, notes overlapping, after the settling: what a dense, long run does to
// the sound (its timing is measured on notes apart, below).
void steady_run(Bench& bench, std::chrono::seconds length) {
  const Stretch stretch(bench);
  const int notes = static_cast<int>(length.count() * 25 / 2);
  bench.press_keys(notes, 80ms);
  bench.print("run_notes", notes);
  stretch.print(bench, "");
  bench.print("max_callback_gap_ms", bench.stats().max_callback_gap_s * 1e3);
}

// Another client of the same server holding it at a 64-frame quantum (sound_server.h).
Beside small_quantum_client(support::Server kind) {
  return Beside([kind] { support::become_small_quantum_client(kind); });
}

// The first ten notes of fresh starts: of the program (a new output and window, nothing played
// before in them) and of a new reference stream (a new process, its stream opened by the first
// note): whole or not. The first of the ten is the bench's output as it is: call with a fresh
// one (the benchmark's first playing on this server, or start_afresh()). The figures are named
// after `part` ("" or a scenario's name and "_").
void first_notes(Bench& bench, const std::string& part) {
  constexpr int STARTS = 10, NOTES = 10;
  const auto report = [&](const std::vector<TimedNote>& notes, bool reference) {
    const NotesHeard heard = heard_of(notes, reference);
    const std::string what = part + (reference ? "reference's first ten" : "first ten");
    print_missing(bench, what.c_str(), heard);
    std::printf("# %s%s: heard %.1f ms median, %.1f ms the first; %zu gaps inserted%s%s\n", bench.prefix.c_str(),
                what.c_str(), percentile(heard.ms, 0.5), notes[0].found ? notes[0].heard_ms : 0.0,
                heard.inserted_gaps, heard.with_gaps.empty() ? "" : ", in notes", heard.with_gaps.c_str());
    bench.print(part + (reference ? "ref_first_ten_whole" : "first_ten_whole"), static_cast<double>(heard.whole));
  };
  std::size_t whole = 0, ref_whole = 0;
  int ref_starts = 0;
  std::string counts, ref_counts;
  for (int start = 0; start < STARTS; ++start) {
    if (start > 0) {
      run_events_for(1s);  // the server lets the last streams go
      bench.start_afresh();
      if (const std::string& error = bench.player->error(); !error.empty())
        std::printf("# %sstart %d: %s\n", bench.prefix.c_str(), start + 1, error.c_str());
    }
    const tone::Stats::Snapshot before = bench.stats();
    const std::uint64_t missed_before = bench.server->missed_cycles();
    std::vector<TimedNote> notes = play_timed(bench, NOTES, nullptr);
    hear_timed(bench, notes);
    if (start == 0) report(notes, false);
    const NotesHeard heard = heard_of(notes, false);
    if (heard.whole < heard.notes)  // what went wrong, and whose it was
      std::printf("# %s%sstart %d: found but not whole:%s; with gaps:%s; not found:%s; %zu heard without their "
                  "beginning; dropouts the output saw %llu; graph cycles a client missed %llu\n",
                  bench.prefix.c_str(), part.c_str(), start + 1, heard.not_whole.c_str(), heard.with_gaps.c_str(),
                  heard.missing.c_str(), heard.headless,
                  static_cast<unsigned long long>(bench.stats().dropouts - before.dropouts),
                  static_cast<unsigned long long>(bench.server->missed_cycles() - missed_before));
    const std::size_t program = heard.whole;
    whole += program;
    counts += ' ' + std::to_string(program);
    std::string why;
    if (const std::vector<TimedNote> ref = play_on_new_reference(bench, NOTES, why); !ref.empty()) {
      if (start == 0) report(ref, true);
      const std::size_t reference = heard_of(ref, true).whole;
      ref_whole += reference, ++ref_starts;
      ref_counts += ' ' + std::to_string(reference);
    } else {
      std::printf("# %sstart %d: the reference stream cannot be opened (%s)\n", bench.prefix.c_str(), start + 1,
                  why.c_str());
      ref_counts += " -";
    }
  }
  std::printf("# %s%sfirst ten notes whole in each of %d fresh starts: the program's%s; the reference's%s\n",
              bench.prefix.c_str(), part.c_str(), STARTS, counts.c_str(), ref_counts.c_str());
  bench.print(part + "first_notes_whole", static_cast<double>(whole));
  if (ref_starts == STARTS) bench.print(part + "ref_first_notes_whole", static_cast<double>(ref_whole));
}

// The server's pace while the notes played: how many samples each anchor of its capture
// covered (PipeWire: its quantum; PulseAudio: what the sink wrote at once, its latency).
std::string server_pace(Bench& bench, std::uint64_t from, std::uint64_t to) {
  const auto anchors = bench.server->anchors(from, to);
  std::vector<double> frames;
  for (std::size_t i = 1; i < anchors.size(); ++i)
    frames.push_back(static_cast<double>(anchors[i].index - anchors[i - 1].index));
  char line[160];
  std::snprintf(line, sizeof line, "%.0f frames at a time (p1 %.0f, p99 %.0f)", percentile(frames, 0.5),
                percentile(frames, 0.01), percentile(frames, 0.99));
  return line;
}

// The program's notes and the reference's, in turn, for `length`: from key to first sample as
// the server played it, and the silence inserted in them.
void scenario(Bench& bench, const char* name, std::chrono::seconds length, Reference& reference) {
  const std::string part = std::string(name) + "_";
  const tone::Stats::Snapshot before = bench.stats();
  const std::uint64_t ref_underflows = reference.underflows();
  std::uint64_t from = 0;
  bench.server->take_capture(&from);
  const int count = static_cast<int>(length.count() * 1000 / (NOTE_SPACING_MS + NOTE_JITTER_MS / 2));
  std::vector<TimedNote> notes = play_timed(bench, count, &reference);
  hear_timed(bench, notes);
  std::uint64_t to = 0;
  bench.server->take_capture(&to);
  const tone::Stats::Snapshot after = bench.stats();
  const NotesHeard program = heard_of(notes, false), ref = heard_of(notes, true);
  print_missing(bench, (part + "program").c_str(), program);
  print_missing(bench, (part + "reference").c_str(), ref);
  std::vector<double> pickup, after_callback;
  for (const TimedNote& note : notes) {
    if (!note.reference || !note.found || note.callback_ns < note.key_ns) continue;
    pickup.push_back(static_cast<double>(note.callback_ns - note.key_ns) / 1e6);
    after_callback.push_back(note.heard_ms - pickup.back());
  }
  std::printf("# %s%s: the server played %s; the reference's callback took a note %.2f ms after it was asked "
              "for and it was heard %.2f ms after that (medians); output dropouts %llu, underflows %llu; the "
              "reference's underflows %llu\n",
              bench.prefix.c_str(), name, server_pace(bench, from, to).c_str(), percentile(pickup, 0.5),
              percentile(after_callback, 0.5), static_cast<unsigned long long>(after.dropouts - before.dropouts),
              static_cast<unsigned long long>(after.underflows - before.underflows),
              static_cast<unsigned long long>(reference.underflows() - ref_underflows));
  if (!reference.error().empty())
    std::printf("# %s%s: the reference failed: %s\n", bench.prefix.c_str(), name, reference.error().c_str());
  bench.print(part + "heard_ms_median", percentile(program.ms, 0.5));
  bench.print(part + "heard_ms_p99", percentile(program.ms, 0.99));
  bench.print(part + "inserted_gaps", static_cast<double>(program.inserted_gaps));
  bench.print(part + "ref_heard_ms_median", percentile(ref.ms, 0.5));
  bench.print(part + "ref_heard_ms_p99", percentile(ref.ms, 0.99));
  bench.print(part + "ref_inserted_gaps", static_cast<double>(ref.inserted_gaps));
  bench.print(part + "frames_per_buffer", static_cast<double>(after.frames_per_buffer));
  bench.print(part + "buffers", after.buffers);
  bench.print(part + "evenness_ms", percentile(program.ms, 0.99) - percentile(program.ms, 0.5));
  const auto [low, high] = p99_difference_spread(program.ms, ref.ms);
  std::printf("# %s%s: the program's p99 less the reference's, over resamples of both notes: %.2f to %.2f ms (95 %%)\n",
              bench.prefix.c_str(), name, low, high);
}

// The rhythm as heard: the spread of key-to-sound over a run of notes is how much the instrument
// bends the player's rhythm, by the times the server played them.
void heard_rhythm(Bench& bench, int count) {
  const tone::Stats::Snapshot before = bench.stats();
  std::vector<TimedNote> notes = play_timed(bench, count, nullptr);
  hear_timed(bench, notes);
  const NotesHeard heard = heard_of(notes, false);
  print_missing(bench, "heard rhythm", heard);
  if (heard.ms.empty()) return;
  // A dropout shifts every later note: what else could bend the heard starts.
  std::printf("# %sheard rhythm: key to sound %.2f ms median; dropouts seen meanwhile %llu\n", bench.prefix.c_str(),
              percentile(heard.ms, 0.5), static_cast<unsigned long long>(bench.stats().dropouts - before.dropouts));
  bench.print("heard_rhythm_spread_ms", spread(heard.ms));
}

void polyphony(Bench& bench) {
  int best = 0;
  for (int voices : {64, 128, 256, 512}) {
    const tone::Stats::Snapshot before = bench.stats();
    bench.server->take_capture();
    bench.server->take_witness();
    for (int i = 0; i < voices; ++i) bench.player->start_note(130.8128 * (1 + i % 16), 0.5 / voices);
    std::this_thread::sleep_for(150ms);
    const tone::Stats::Snapshot sounding = bench.stats();
    std::this_thread::sleep_for(250ms);
    const tone::Stats::Snapshot later = bench.stats();
    const double period_ns = 1e9 * static_cast<double>(later.frames_per_buffer) / tone::SAMPLE_RATE;
    const double load = static_cast<double>(later.busy_ns - sounding.busy_ns) / period_ns /
                        std::max<double>(1, static_cast<double>(later.callbacks - sounding.callbacks));
    bench.player->wait_for_notes();
    bench.server->capture_for(0.2);
    const support::Heard heard = support::take_heard(*bench.server);
    const std::uint64_t underflows = bench.stats().underflows - before.underflows;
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

// The sound server's own CPU over `window`, in percent, the event loop running meanwhile, and the
// pace it ran at (server_pace).
struct ServerLoad {
  double cpu_percent;
  std::string pace;
};
ServerLoad server_load(Bench& bench, std::chrono::seconds window) {
  const auto total = [&] {
    double seconds = 0;
    for (pid_t pid : bench.server->processes()) seconds += cpu_seconds_of(pid);
    return seconds;
  };
  const auto next_index = [&] {
    std::uint64_t first = 0;
    return first + bench.server->take_capture(&first).size();
  };
  const std::uint64_t from = next_index();
  const double before = total();
  run_events_for(window);
  const double cpu_percent = 100 * (total() - before) / static_cast<double>(window.count());
  return {cpu_percent, server_pace(bench, from, next_index())};
}

// The first of the notes after a pause, the program's or a new reference stream's, and how it
// sits against the next two.
void print_after_pause(Bench& bench, const std::vector<TimedNote>& notes, bool reference) {
  print_missing(bench, reference ? "reference's notes after the pause" : "notes after the pause",
                heard_of(notes, reference));
  if (!std::all_of(notes.begin(), notes.end(), [](const TimedNote& note) { return note.found; })) return;
  const std::string part = reference ? "ref_" : "";
  bench.print(part + "first_note_after_idle_heard_ms", notes[0].heard_ms);
  bench.print(part + "first_note_after_idle_vs_next_ms", notes[0].heard_ms - (notes[1].heard_ms + notes[2].heard_ms) / 2);
}

// Whether the instrument's window has the focus, once the activation asked for has come.
bool window_active(Bench& bench) {
  QTest::qWait(200);
  return bench.in->root->isActiveWindow();
}

// A pause with the window active (the player still at the instrument), the notes after it; then
// a pause with another window active (the player gone elsewhere) and what the instrument costs
// meanwhile; then a new reference stream's notes after the same pause.
// Returns the server's load over `window` after the second pause.
ServerLoad idle(Bench& bench, std::chrono::seconds pause, std::chrono::seconds window) {
  bench.in->root->activateWindow();
  QApplication::setActiveWindow(bench.in->root.get());
  const bool active_before = window_active(bench);
  run_events_for(pause);
  std::printf("# %sthe instrument's window active through the first pause: %s\n", bench.prefix.c_str(),
              active_before && bench.in->root->isActiveWindow() ? "yes" : "no");
  std::printf("# %sstream open after the pause with the window active: %s\n", bench.prefix.c_str(),
              bench.player->stream_open() ? "yes" : "no");
  const tone::Stats::Snapshot paused = bench.stats();
  std::vector<TimedNote> notes = play_timed(bench, 3, nullptr);
  hear_timed(bench, notes);
  // A dropout between the notes would move the next ones as well.
  std::printf("# %snotes after the pause: heard %.2f, %.2f, %.2f ms after their keys (0: not found); dropouts seen "
              "meanwhile %llu\n",
              bench.prefix.c_str(), notes[0].heard_ms, notes[1].heard_ms, notes[2].heard_ms,
              static_cast<unsigned long long>(bench.stats().dropouts - paused.dropouts));
  print_after_pause(bench, notes, false);

  QWidget elsewhere;  // another program's window, which the player turned to
  elsewhere.setWindowTitle("elsewhere");
  elsewhere.resize(200, 100);
  elsewhere.show();
  if (!QTest::qWaitForWindowExposed(&elsewhere)) std::printf("# %sthe other window was never exposed\n", bench.prefix.c_str());
  elsewhere.activateWindow();
  QApplication::setActiveWindow(&elsewhere);
  const bool inactive_before = !window_active(bench);
  run_events_for(pause);
  std::printf("# %sthe instrument's window inactive through the second pause: %s\n", bench.prefix.c_str(),
              inactive_before && !bench.in->root->isActiveWindow() ? "yes" : "no");
  std::printf("# %sstream open while idle: %s\n", bench.prefix.c_str(), bench.player->stream_open() ? "yes" : "no");
  const double own = own_cpu_seconds(*bench.server);
  const ServerLoad server = server_load(bench, window);
  bench.print("idle_cpu_percent", 100 * (own_cpu_seconds(*bench.server) - own) / static_cast<double>(window.count()));

  // The same pause again, and a plain stream opened by the first note: what the server makes any
  // new stream wait after a silence.
  run_events_for(pause);
  std::string why;
  notes = play_on_new_reference(bench, 3, why);
  if (notes.empty()) {
    std::printf("# %sthe reference stream cannot be opened after the pause (%s)\n", bench.prefix.c_str(), why.c_str());
    return server;
  }
  std::printf("# %sreference's notes after the pause (a plain stream opened by the first note): heard %.2f, %.2f, "
              "%.2f ms after they were asked for (0: not found)\n",
              bench.prefix.c_str(), notes[0].heard_ms, notes[1].heard_ms, notes[2].heard_ms);
  print_after_pause(bench, notes, true);
  return server;
}

// What the server costs while the program is there with its stream closed, less what it costs with
// the program gone: the server's own work that goes on either way (its sink's timer, the
// benchmark's two captures in its graph, the quantum they leave it at) is not the program's.
void idle_server_cost(Bench& bench, const ServerLoad& program_idle, std::chrono::seconds window) {
  bench.in.reset();
  bench.player.reset();
  run_events_for(2s);  // the server has let the program's connection go
  const ServerLoad gone = server_load(bench, window);
  std::printf("# %ssound server, the program's stream closed: %.3f %% of a core, %s; the program gone: %.3f %%, %s\n",
              bench.prefix.c_str(), program_idle.cpu_percent, program_idle.pace.c_str(), gone.cpu_percent,
              gone.pace.c_str());
  bench.print("idle_server_cpu_percent", program_idle.cpu_percent - gone.cpu_percent);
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
void measure(support::Server kind, const Plan& plan, const std::string& reference_program, int argc, char** argv) {
  QApplication application(argc, argv);
  Bench bench(kind, reference_program);
  const char* name = support::name_of(kind);
  std::printf("# %s: private server, null sink, float32 mono 44100 Hz, captured exactly\n", name);
  if (kind == support::Server::pulse)
    std::printf("# %s: a sample is played when the pipe sink's clock reaches it: known from the reads of its fifo "
                "that came soonest after a write, so late by the sink's timer and the reader waking at their best "
                "in a quarter second (not measured here; the reference's figures below bound it)\n",
                name);
  else
    std::printf("# %s: a sample is played at the start of the graph cycle after the one in which the null sink "
                "took it in, by the driver's clock, when a sound card would begin to play it (it would add its own "
                "headroom)\n",
                name);
  std::printf("# %s: every latency is heard, from the key to the note's first sample in the server's output; "
              "key_to_dac_* and pickup_* are gone, they were the output's own account\n",
              name);
  std::printf("# %s: the reference: a plain PortAudio stream, 256 frames per callback, 2 x 256 frames (11.6 ms) of "
              "latency asked for, on the same default device, in a process of its own, normal priority, each note "
              "started by the next callback and timed from when that process was asked for it\n",
              name);
  first_notes(bench, "");
  {
    const Beside busy = busy_cores(1);
    settling(bench, plan.settling);
    print_buffering(bench);
    steady_run(bench, plan.run);
    heard_rhythm(bench, plan.rhythm_notes);
    polyphony(bench);
  }
  if (Reference reference(bench.reference_program, false); !reference.error().empty()) {
    std::printf("# %s: the reference stream cannot be opened (%s): no scenarios\n", name, reference.error().c_str());
  } else {
    std::printf("# %s: the program's notes and the reference's take turns\n", name);
    QTest::qWait(1000);  // the server has taken the new stream in
    scenario(bench, "quiet", plan.scenario, reference);
    {
      const Beside busy = busy_cores(1);
      scenario(bench, "busy", plan.scenario, reference);
    }
    {
      const Beside client = small_quantum_client(kind);
      QTest::qWait(1000);  // connected and linked
      scenario(bench, "small_quantum", plan.scenario, reference);
    }
    {
      const Beside busy = busy_cores(cores());
      std::printf("# %s: all_busy: %d busy loops, one per core\n", name, cores());
      scenario(bench, "all_busy", plan.scenario, reference);
    }
  }
  {
    const Beside busy = busy_cores(cores());
    // The first of the ten starts too: not the output that played the scenarios.
    run_events_for(1s);
    bench.start_afresh();
    first_notes(bench, "all_busy_");
  }
  const ServerLoad program_idle = idle(bench, plan.idle, 10s);
  idle_server_cost(bench, program_idle, 10s);
  bench.print("capture_overruns", static_cast<double>(bench.server->capture_overruns()));
}

// The program inside PipeWire's graph, beside the plainest JACK client there as the reference:
// the graph route's scenarios and fresh starts, and what an idle program costs the graph. The
// graph is held at our rate, so that every note is judged bit for bit (at another rate the mix is
// converted, as the tests judge, and notes come the converter's 0.5 ms later).
void measure_graph(const Plan& plan, const std::string& reference_program, int argc, char** argv) {
  QApplication application(argc, argv);
  Bench bench(support::Server::pipewire, reference_program);
  bench.prefix = "pipewire_graph_";
  bench.in_graph = true;
  if (!tone::graph_library_in_front()) {
    std::printf("# pipewire_graph: not measured: PipeWire's JACK library (pipewire-jack) is not installed\n");
    return;
  }
  if (support::run_process({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"}, {}, 10).exit_code != 0)
    std::printf("# pipewire_graph: the graph's rate could not be set\n");
  run_events_for(500ms);
  bench.start_afresh();  // the output joins the graph at that rate
  std::printf("# pipewire_graph: the program plays inside the graph (PipeWire's JACK library in front, the graph "
              "at 44100 Hz, held there); the reference: a plain PortAudio stream on the JACK host API in a process "
              "of its own, the graph's quantum, 128 frames asked for, normal priority\n");
  first_notes(bench, "");
  const tone::Stats::Snapshot route = bench.stats();
  std::printf("# pipewire_graph: the output's stream %s, at %.0f Hz\n",
              route.in_graph ? "plays inside the graph" : "went through ALSA", route.rate);
  if (Reference reference(bench.reference_program, false, true); !reference.error().empty()) {
    std::printf("# pipewire_graph: the reference stream cannot be opened (%s): no scenarios\n",
                reference.error().c_str());
  } else {
    QTest::qWait(1000);  // the server has taken the new stream in
    scenario(bench, "quiet", plan.scenario, reference);
    {
      const Beside busy = busy_cores(1);
      scenario(bench, "busy", plan.scenario, reference);
    }
    {
      const Beside client = small_quantum_client(support::Server::pipewire);
      QTest::qWait(1000);  // connected and linked
      scenario(bench, "small_quantum", plan.scenario, reference);
    }
    {
      const Beside busy = busy_cores(cores());
      std::printf("# pipewire_graph: all_busy: %d busy loops, one per core\n", cores());
      scenario(bench, "all_busy", plan.scenario, reference);
    }
  }
  const ServerLoad program_idle = idle(bench, plan.idle, 10s);
  idle_server_cost(bench, program_idle, 10s);
  bench.print("capture_overruns", static_cast<double>(bench.server->capture_overruns()));
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const bench::Plan* plan = &bench::FULL;
  bool soak = false;
  const char* only = nullptr;  // one server's figures only
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      plan = &bench::QUICK;
    else if (std::strcmp(argv[i], "soak") == 0)
      soak = true;
    else
      only = argv[i];
  }
  // The graph route's figures come from a process that started with PipeWire's JACK library in
  // front, as the program does: this one, started over, or (in a whole run) one started for them.
  const bool graph = only && std::strcmp(only, "pipewire_graph") == 0;
  if (graph) tone::put_graph_library_in_front(argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::string folder = std::string(argv[0]).substr(0, std::string(argv[0]).rfind('/') + 1);
  if (graph) {
    bench::measure_graph(*plan, folder + "keldravon_bench_reference", argc, argv);
    return 0;
  }
  for (support::Server kind : support::SERVERS) {
    if (only && std::strcmp(only, support::name_of(kind)) != 0) continue;
    if (const std::string why = support::why_unavailable(kind); !why.empty()) {
      std::printf("# %s: not measured: %s\n", support::name_of(kind), why.c_str());
      continue;
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      if (soak)
        bench::soak(kind, plan == &bench::QUICK ? 10min : 60min, argc, argv);
      else
        bench::measure(kind, *plan, folder + "keldravon_bench_reference", argc, argv);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::printf("# %s: the measuring process failed (status %d)\n", support::name_of(kind), status);
  }
  if (!soak && !only) {
    std::vector<const char*> graph_argv{argv[0]};
    if (plan == &bench::QUICK) graph_argv.push_back("--quick");
    graph_argv.push_back("pipewire_graph");
    graph_argv.push_back(nullptr);
    std::fflush(stdout);
    if (const pid_t child = fork(); child == 0) {
      execv("/proc/self/exe", const_cast<char* const*>(graph_argv.data()));
      _exit(127);
    } else if (child > 0) {
      int status = 0;
      waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::printf("# pipewire_graph: the measuring process failed (status %d)\n", status);
    }
  }
  if (!soak && (!only || std::strcmp(only, "startup") == 0)) bench::startup(folder + "keldravon_first_paint");
  return 0;
}
