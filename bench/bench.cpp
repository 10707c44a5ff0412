// What a player hears, measured on the real program and real (private) sound servers: the time
// from a key press to its first sample in the server's own output, beside a plain PortAudio
// stream played the same way (the reference, reference.h), in a quiet machine, with a core kept
// busy and with another client holding the server at a small quantum; glitches over a long run
// with a core kept busy, the first notes of fresh starts, polyphony, idle cost, the first note
// after a pause, start-up.
// Prints one `name: value` line per figure. What depends on the sound server is measured once per
// server, each in a process of its own, and prefixed `pulse_` or `pipewire_`.
// Usage: keldravon_bench [--quick] [pulse|pipewire|startup]
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell.h"
#include "bench/matching.h"
#include "bench/reference.h"
#include "bench/statistics.h"
#include "input/input.h"
#include "tests/support/shown_window.h"
#include "tests/support/sound_server.h"
#include "tone/core.h"
#include "tone/tone.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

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

// Runs the event loop for `length`, asleep until an event comes, as an idle program's does: what
// the program does on its own in a pause (its timers, its answer to the window's activation)
// happens meanwhile.
void run_events_for(std::chrono::milliseconds length) {
  QEventLoop loop;
  QTimer::singleShot(length, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// How long each part runs. The pauses of the idle part outlast the output's idle close (30 s),
// so that whatever keeps a stream open through a pause, or fails to, shows.
struct Plan {
  std::chrono::seconds settling, run, scenario, idle, server_alone;
  int rhythm_notes;
};
constexpr Plan FULL{60s, 300s, 120s, 60s, 10s, 20};
constexpr Plan QUICK{10s, 20s, 20s, 35s, 3s, 8};

// A process of ours beside the measurement, running `body` (which does not return) in a process
// group of its own; ended with that group, and waited for, when this goes.
class Beside {
 public:
  explicit Beside(const std::function<void()>& body) : pid_(fork()) {
    if (pid_ < 0) throw std::runtime_error("fork failed");
    setpgid(pid_, 0);  // on both sides (pid 0 in the child), so that it holds before either goes on
    if (pid_ != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Without our descriptors: a copy of a sound-server connection kept open here would keep a
    // closed stream's node alive in the server's graph, and new streams would never start.
    close_range(3, ~0U, 0);
    body();
    _exit(127);
  }
  ~Beside() {
    kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

 private:
  pid_t pid_;
};

// Another process keeping one core busy, as a player's other programs would.
Beside busy_core() {
  return Beside([] {
    volatile unsigned long spin = 0;  // volatile: a loop without side effects may be dropped
    for (;;) spin = spin + 1;
  });
}

// The program as a player starts it: its output (a Player) and its shown window.
struct Bench {
  Bench(support::Server kind_in, std::string reference_program_in)
      : kind(kind_in),
        server(support::make_server(kind)),
        prefix(std::string(support::name_of(kind)) + '_'),
        reference_program(std::move(reference_program_in)) {
    for (const auto& [text, note] : input::key_to_note) keys.push_back(text[0]);
    start_afresh();
  }

  // A fresh start: the window and the output there were are gone first (the window points at
  // the output), so that nothing of theirs carries over to the new ones.
  void start_afresh() {
    in.reset();
    player.reset();
    player = std::make_unique<tone::Player>();
    in = std::make_unique<app::Instrument>();
    in->player = player.get();
    if (!support::show_window(*in)) std::printf("# %sthe window was never exposed\n", prefix.c_str());
  }

  void print(const std::string& name, double value) const { bench::print((prefix + name).c_str(), value); }

  void press_random_key() { QTest::keyClick(in->root.get(), keys[random() % keys.size()]); }

  void press_keys(int count, std::chrono::milliseconds interval) {
    for (int i = 0; i < count; ++i) {
      press_random_key();
      QTest::qWait(static_cast<int>(interval.count()));
    }
    player->wait_for_notes();
  }

  tone::Stats::Snapshot stats() { return player->stats().snapshot(); }

  support::Server kind;
  std::unique_ptr<support::SoundServer> server;  // before the player: it points the audio library at itself
  std::string prefix;
  std::string reference_program;  // the keldravon_bench_reference executable
  std::unique_ptr<tone::Player> player;
  std::unique_ptr<app::Instrument> in;
  std::mt19937 random{12};
  std::vector<char> keys;
};

// What a stretch of playing did to the output, from the output's own counters and the server's
// exact output.
struct Stretch {
  tone::Stats::Snapshot before;
  std::uint64_t missed_before;

  explicit Stretch(Bench& bench) : before(bench.stats()), missed_before(bench.server->missed_cycles()) {
    bench.server->take_capture();
    bench.server->take_witness();
  }

  void print(Bench& bench, const std::string& part) const {
    bench.server->capture_for(0.2);
    const support::Heard heard = support::take_heard(*bench.server);
    const tone::Stats::Snapshot after = bench.stats();
    const auto figure = [&](const char* name, double value) { bench.print(part + name, value); };
    figure("underflows", static_cast<double>(after.underflows - before.underflows));
    figure("dropouts", static_cast<double>(after.dropouts - before.dropouts));
    figure("inserted_gaps", static_cast<double>(heard.inserted_gaps));
    // The underflow flag misses most dropouts: the server's own count of graph cycles in which
    // a client had not delivered (PipeWire) and the silence inserted in its output tell them.
    if (bench.kind == support::Server::pipewire)  // the only one that keeps such a count
      figure("missed_graph_cycles", static_cast<double>(bench.server->missed_cycles() - missed_before));
    if (heard.captures_disagreed) std::printf("# %s%stwo captures disagreed; the fuller one counted\n", bench.prefix.c_str(), part.c_str());
  }
};

void print_buffering(Bench& bench) {
  const tone::Stats::Snapshot stats = bench.stats();
  bench.print("frames_per_buffer", static_cast<double>(stats.frames_per_buffer));
  bench.print("buffers", stats.buffers);
  bench.print("output_latency_ms", stats.output_latency_s * 1e3);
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

// The program's timed note is A4 at the window's volume (key m); see matching.h.
constexpr char TIMED_KEY = 'm';

// Another client of the same server holding a stream at a 64-frame quantum, playing silence:
// the server then runs as often as that client asks, for everyone.
Beside small_quantum_client(support::Server kind) {
  return Beside([kind] {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO), dup2(null, STDERR_FILENO);
    if (kind == support::Server::pulse) {
      // --latency is in bytes: 256 float32 mono frames asked for, which makes PulseAudio run its
      // sink 64 frames (1.45 ms) at a time.
      execlp("pacat", "pacat", "--playback", "--raw", "--format=float32le", "--rate=44100", "--channels=1",
             "--latency=1024", "/dev/zero", static_cast<char*>(nullptr));
    } else {
      // pw-cat reads sound files only: an endless Sun AU stream of 16-bit mono silence at 44100 Hz
      // (data size unknown) on its standard input. --latency is in samples at --rate.
      execl("/bin/sh", "sh", "-c",
            "{ printf '.snd\\0\\0\\0\\030\\377\\377\\377\\377\\0\\0\\0\\003\\0\\0\\254\\104\\0\\0\\0\\001'; "
            "cat /dev/zero; } | pw-cat --playback --latency=64 --rate=44100 --channels=1 --format=s16 -",
            static_cast<char*>(nullptr));
    }
  });
}

// Between two timed notes: longer than a note, so that each is found by the silence before it,
// and uneven, so that the notes do not keep one phase against the callbacks.
constexpr int NOTE_SPACING_MS = 600, NOTE_JITTER_MS = 40;
void pause_between_notes(Bench& bench) {
  QTest::qWait(NOTE_SPACING_MS + static_cast<int>(bench.random() % NOTE_JITTER_MS));
}

// The reference's answer to a note asked for during the pause after it: its own clock's times.
void take_answer(Reference& reference, TimedNote& note) {
  const Reference::Played played = reference.played();
  note.key_ns = played.asked_ns;
  note.callback_ns = played.started_ns;
}

// Plays `count` timed notes (see pause_between_notes), the program's and, where there is a
// reference, the reference's in turn; starts each of the program's from the bench's own clock
// reading right before its key (a key click reaches play_note before it returns), each of the
// reference's from the child's (reference.h).
std::vector<TimedNote> play_timed(Bench& bench, int count, Reference* reference) {
  bench.server->take_capture();
  bench.server->take_witness();
  std::vector<TimedNote> notes;
  for (int i = 0; i < count; ++i) {
    TimedNote note;
    note.reference = reference && i % 2 == 1;
    if (note.reference) {
      reference->play();
    } else {
      note.key_ns = tone::steady_now_ns();
      QTest::keyClick(bench.in->root.get(), TIMED_KEY);
    }
    pause_between_notes(bench);
    if (note.reference) take_answer(*reference, note);
    notes.push_back(note);
  }
  bench.player->wait_for_notes();
  return notes;
}

// Finds the notes played since play_timed began in what the server played (matching.h).
void hear_timed(Bench& bench, std::vector<TimedNote>& notes) {
  bench.server->capture_for(0.2);
  std::uint64_t first = 0;
  const std::vector<float> capture = bench.server->take_capture(&first);
  bench.server->take_witness();
  find_timed(capture, note_samples(bench.in->current_volume.value()), note_samples(REFERENCE_VOLUME),
             [&](std::size_t i) { return bench.server->played_ns(first + i); }, notes);
}

// `count` notes on a plain reference stream that the first one opens: what a new stream costs
// on this server, opened for a note the way the program's output opens one. Empty if the stream
// cannot be opened (`why` says why).
std::vector<TimedNote> play_on_new_reference(Bench& bench, int count, std::string& why) {
  bench.server->take_capture();
  bench.server->take_witness();
  Reference reference(bench.reference_program, true);
  std::vector<TimedNote> notes;
  for (int i = 0; i < count && reference.error().empty(); ++i) {
    TimedNote note;
    note.reference = true;
    reference.play();
    pause_between_notes(bench);
    take_answer(reference, note);
    notes.push_back(note);
  }
  if (!(why = reference.error()).empty()) return {};
  hear_timed(bench, notes);
  return notes;
}

void print_missing(Bench& bench, const char* what, const NotesHeard& heard) {
  if (heard.headless)
    std::printf("# %s%s: %zu of %zu notes heard without their beginning (a gap counted for each, not timed)\n",
                bench.prefix.c_str(), what, heard.headless, heard.notes);
  if (!heard.missing.empty())
    std::printf("# %s%s: %zu of %zu notes not found in the server's output (neither timed nor counted in the "
                "gaps):%s\n",
                bench.prefix.c_str(), what, heard.notes - heard.ms.size() - heard.headless, heard.notes,
                heard.missing.c_str());
}

// The first ten notes of fresh starts: of the program (a new output and window, nothing played
// before in them) and of a new reference stream (a new process, its stream opened by the first
// note): whole or not. The first start is the benchmark's first playing on this server.
void first_notes(Bench& bench) {
  constexpr int STARTS = 10, NOTES = 10;
  const auto report = [&](const std::vector<TimedNote>& notes, bool reference) {
    const NotesHeard heard = heard_of(notes, reference);
    const std::string what = reference ? "reference's first ten" : "first ten";
    print_missing(bench, what.c_str(), heard);
    std::printf("# %s%s: heard %.1f ms median, %.1f ms the first; %zu gaps inserted%s%s\n", bench.prefix.c_str(),
                what.c_str(), percentile(heard.ms, 0.5), notes[0].found ? notes[0].heard_ms : 0.0,
                heard.inserted_gaps, heard.with_gaps.empty() ? "" : ", in notes", heard.with_gaps.c_str());
    bench.print(reference ? "ref_first_ten_whole" : "first_ten_whole", static_cast<double>(heard.whole));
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
    std::vector<TimedNote> notes = play_timed(bench, NOTES, nullptr);
    hear_timed(bench, notes);
    if (start == 0) report(notes, false);
    const std::size_t program = heard_of(notes, false).whole;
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
  std::printf("# %sfirst ten notes whole in each of %d fresh starts: the program's%s; the reference's%s\n",
              bench.prefix.c_str(), STARTS, counts.c_str(), ref_counts.c_str());
  bench.print("first_notes_whole", static_cast<double>(whole));
  if (ref_starts == STARTS) bench.print("ref_first_notes_whole", static_cast<double>(ref_whole));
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

// The sound server's own CPU over `window`, in percent, the event loop running meanwhile.
double server_cpu_percent(Bench& bench, std::chrono::seconds window) {
  const auto total = [&] {
    double seconds = 0;
    for (pid_t pid : bench.server->processes()) seconds += cpu_seconds_of(pid);
    return seconds;
  };
  const double before = total();
  run_events_for(window);
  return 100 * (total() - before) / static_cast<double>(window.count());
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
void idle(Bench& bench, std::chrono::seconds pause, std::chrono::seconds window, double server_alone) {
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
  const double server = server_cpu_percent(bench, window);
  bench.print("idle_cpu_percent", 100 * (own_cpu_seconds(*bench.server) - own) / static_cast<double>(window.count()));
  // The sink renders silence all the time, client or not: only what we add counts.
  std::printf("# %ssound server with no client at all: %.2f %% of a core\n", bench.prefix.c_str(), server_alone);
  bench.print("idle_server_cpu_percent", std::max(0.0, server - server_alone));

  // The same pause again, and a plain stream opened by the first note: what the server makes any
  // new stream wait after a silence.
  run_events_for(pause);
  std::string why;
  notes = play_on_new_reference(bench, 3, why);
  if (notes.empty()) {
    std::printf("# %sthe reference stream cannot be opened after the pause (%s)\n", bench.prefix.c_str(), why.c_str());
    return;
  }
  std::printf("# %sreference's notes after the pause (a plain stream opened by the first note): heard %.2f, %.2f, "
              "%.2f ms after they were asked for (0: not found)\n",
              bench.prefix.c_str(), notes[0].heard_ms, notes[1].heard_ms, notes[2].heard_ms);
  print_after_pause(bench, notes, true);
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
  const double server_alone = server_cpu_percent(bench, plan.server_alone);
  first_notes(bench);
  {
    const Beside busy = busy_core();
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
      const Beside busy = busy_core();
      scenario(bench, "busy", plan.scenario, reference);
    }
    {
      const Beside client = small_quantum_client(kind);
      QTest::qWait(1000);  // connected and linked
      scenario(bench, "small_quantum", plan.scenario, reference);
    }
  }
  idle(bench, plan.idle, 10s, server_alone);
  bench.print("capture_overruns", static_cast<double>(bench.server->capture_overruns()));
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  const bench::Plan* plan = &bench::FULL;
  const char* only = nullptr;  // one server's figures only
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      plan = &bench::QUICK;
    else
      only = argv[i];
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::string folder = std::string(argv[0]).substr(0, std::string(argv[0]).rfind('/') + 1);
  for (support::Server kind : support::SERVERS) {
    if (only && std::strcmp(only, support::name_of(kind)) != 0) continue;
    if (const std::string why = support::why_unavailable(kind); !why.empty()) {
      std::printf("# %s: not measured: %s\n", support::name_of(kind), why.c_str());
      continue;
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      bench::measure(kind, *plan, folder + "keldravon_bench_reference", argc, argv);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::printf("# %s: the measuring process failed (status %d)\n", support::name_of(kind), status);
  }
  if (!only || std::strcmp(only, "startup") == 0) bench::startup(folder + "keldravon_first_paint");
  return 0;
}
