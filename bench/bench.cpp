// What a player hears, measured on the real program and real (private) sound servers: the time
// from a key press to its first sample in the server's own output, beside a plain PortAudio
// stream played the same way (the reference), in a quiet machine, with a core kept busy and
// with another client holding the server at a small quantum; glitches over a long run with a
// core kept busy, polyphony, idle cost, the first note after a pause, start-up.
// Prints one `name: value` line per figure. What depends on the sound server is measured once per
// server, each in a process of its own, and prefixed `pulse_` or `pipewire_`.
// Usage: keldravon_bench [--quick] [pulse|pipewire|startup]
#include <fcntl.h>
#include <portaudio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell.h"
#include "input/input.h"
#include "tests/support/shown_window.h"
#include "tests/support/sound_server.h"
#include "tone/core.h"
#include "tone/host.h"
#include "tone/tone.h"

namespace {

using namespace std::chrono_literals;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * (values.size() - 1) + 0.5)];
}

// The p99 of about a hundred notes is their second latest, so it is decided by the two notes that
// met the machine's worst moments. The spread of the program's p99 less the reference's over
// resamples of both (with replacement) says whether a difference between them is the program's
// or chance's: the middle 95 % of 2000 resamples.
std::pair<double, double> p99_difference_spread(const std::vector<double>& program,
                                                const std::vector<double>& reference) {
  if (program.empty() || reference.empty()) return {0, 0};
  std::mt19937 random{99};  // its own: the notes' timing keeps its sequence
  const auto resample = [&](const std::vector<double>& values) {
    std::vector<double> drawn(values.size());
    std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
    for (double& value : drawn) value = values[pick(random)];
    return drawn;
  };
  std::vector<double> differences;
  for (int i = 0; i < 2000; ++i)
    differences.push_back(percentile(resample(program), 0.99) - percentile(resample(reference), 0.99));
  return {percentile(differences, 0.025), percentile(differences, 0.975)};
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

// How long each part runs. The pauses before the last notes (the program's, then a new reference
// stream's) outlast the output's idle close (30 s) in both, so that their first note opens a
// stream, as after any pause.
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

struct Bench {
  explicit Bench(support::Server kind_in)
      : kind(kind_in), server(support::make_server(kind)), prefix(support::name_of(kind)) {
    prefix += '_';
    in.player = &player;
    support::show_window(in);
    for (const auto& [text, note] : input::key_to_note) keys.push_back(text[0]);
  }

  void print(const std::string& name, double value) const { ::print((prefix + name).c_str(), value); }

  void press_random_key() { QTest::keyClick(in.root.get(), keys[random() % keys.size()]); }

  void press_keys(int count, std::chrono::milliseconds interval) {
    for (int i = 0; i < count; ++i) {
      press_random_key();
      QTest::qWait(static_cast<int>(interval.count()));
    }
    player.wait_for_notes();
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
  const tone::Stats::Snapshot stats = bench.player.stats().snapshot();
  std::printf("# %ssettled on %lu frames x %d buffers\n", bench.prefix.c_str(), stats.frames_per_buffer, stats.buffers);
  bench.print("frames_per_buffer", static_cast<double>(stats.frames_per_buffer));
  bench.print("buffers", stats.buffers);
  bench.print("output_latency_ms", stats.output_latency_s * 1e3);
}

// The first minute: the output finds the buffering this server sustains.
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
  bench.print("max_callback_gap_ms", bench.player.stats().snapshot().max_callback_gap_s * 1e3);
}

// The notes whose starts are timed: A4, the program's at the window's volume (key m), the
// reference's quieter, so that the second sample tells them apart. Each lasts 0.5 s and they
// come 0.6 s apart or more, so each starts after silence.
constexpr double REFERENCE_VOLUME = 0.3;
constexpr double TIMED_FREQ = 440.0;
constexpr char TIMED_KEY = 'm';
constexpr std::size_t SILENCE = 32;  // zeros before a start; as many inside a note are inserted

std::vector<float> note_samples(double volume) {
  const std::vector<double> exact = tone::make_samples(TIMED_FREQ, volume);
  return {exact.begin(), exact.end()};  // as the output writes them: float32
}

// A plain PortAudio stream beside the program's, fixed at 256 frames x 2, on the same default
// device: each note is computed when it is asked for and starts at the next callback, which
// copies the samples. No thread per note, no real-time priority, no dropout watch: what the
// simplest player would do.
class Reference {
 public:
  // `with_note`: a note is handed over before the stream starts, so that its first callback
  // plays it, as the program's output does with the note that opened a stream.
  explicit Reference(bool with_note = false) {
    if ((error_ = Pa_Initialize()) != paNoError) return;
    initialised_ = true;
    if ((error_ = tone::open_output_stream(Pa_GetDefaultOutputDevice(), &Reference::on_audio, this, &stream_)) != paNoError)
      return;
    if (with_note) play();
    if ((error_ = Pa_StartStream(stream_)) != paNoError) {
      Pa_CloseStream(stream_);
      stream_ = nullptr;
    }
  }
  ~Reference() {
    if (stream_) {
      Pa_StopStream(stream_);
      Pa_CloseStream(stream_);
    }
    if (initialised_) Pa_Terminate();  // PortAudio counts its users: the program's output stays
  }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  const char* error() const { return stream_ ? nullptr : Pa_GetErrorText(error_); }
  // Bench thread: computes the note, as the program's worker does from the key, and has the next
  // callback start it. The notes take turns between two buffers: the callback finished the one
  // written now a note ago (notes last 0.5 s and come at least 0.6 s apart, see
  // pause_between_notes).
  void play() {
    const int next = 1 - handed_.load(std::memory_order_relaxed);
    notes_[static_cast<std::size_t>(next)] = note_samples(REFERENCE_VOLUME);
    handed_.store(next, std::memory_order_relaxed);
    start_.store(true, std::memory_order_release);  // the callback sees the note and `handed_`
  }
  // When the callback that started the last note began (steady clock); 0 until one did.
  std::int64_t started_ns() const { return started_ns_.load(std::memory_order_acquire); }
  // Callbacks PortAudio flagged as coming after the stream ran dry, as the program's output counts
  // its own: whether the reference's stream runs dry as often, notes or not.
  std::uint64_t underflows() const { return underflows_.load(std::memory_order_relaxed); }

 private:
  // Audio thread: no allocation, no lock, no I/O.
  static int on_audio(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags flags, void* user) {
    auto& self = *static_cast<Reference*>(user);
    auto* out = static_cast<float*>(output);
    if (flags & paOutputUnderflow) self.underflows_.fetch_add(1, std::memory_order_relaxed);
    if (self.start_.exchange(false, std::memory_order_acquire)) {
      self.playing_ = &self.notes_[static_cast<std::size_t>(self.handed_.load(std::memory_order_relaxed))];
      self.position_ = 0;
      self.started_ns_.store(tone::steady_now_ns(), std::memory_order_release);
    }
    for (unsigned long i = 0; i < frames; ++i)
      out[i] = self.playing_ && self.position_ < self.playing_->size() ? (*self.playing_)[self.position_++] : 0.0f;
    return paContinue;
  }

  std::array<std::vector<float>, 2> notes_;
  std::atomic<int> handed_{1};                   // which of notes_ the last play() wrote
  const std::vector<float>* playing_ = nullptr;  // audio thread only
  std::atomic<bool> start_{false};
  std::atomic<std::int64_t> started_ns_{0};
  std::atomic<std::uint64_t> underflows_{0};
  std::size_t position_ = SIZE_MAX;  // audio thread only
  PaError error_ = paNoError;
  bool initialised_ = false;
  PaStream* stream_ = nullptr;
};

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

// One timed note: when its key was pressed (or the reference handed it over), and what the
// server's output made of it.
struct TimedNote {
  bool reference = false;
  std::int64_t key_ns = 0;
  std::int64_t callback_ns = 0;  // the reference's: when its callback started it
  bool found = false;            // its start was found in the capture
  bool headless = false;         // only found after its start, which the server left out
  double heard_ms = 0;           // key to its first sample played
  std::size_t inserted_gaps = 0;
  bool whole = false;               // every sample as computed, no silence inserted
  tone::Buffering buffering{0, 0};  // the program's, when its key was pressed
};

// Between two timed notes: longer than a note, so that each is found by the silence before it,
// and uneven, so that the notes do not keep one phase against the callbacks.
constexpr int NOTE_SPACING_MS = 600, NOTE_JITTER_MS = 40;
void pause_between_notes(Bench& bench) {
  QTest::qWait(NOTE_SPACING_MS + static_cast<int>(bench.random() % NOTE_JITTER_MS));
}

// Plays `count` timed notes (see pause_between_notes), the program's and, where there is a
// reference, the reference's in turn; starts each from the bench's own clock reading right
// before it is asked for (a key click reaches play_note before it returns).
std::vector<TimedNote> play_timed(Bench& bench, int count, Reference* reference) {
  bench.server->take_capture();
  bench.server->take_witness();
  std::vector<TimedNote> notes;
  for (int i = 0; i < count; ++i) {
    TimedNote note;
    note.reference = reference && i % 2 == 1;
    note.key_ns = tone::steady_now_ns();
    if (note.reference)
      reference->play();
    else
      QTest::keyClick(bench.in.root.get(), TIMED_KEY);
    const tone::Stats::Snapshot now = bench.player.stats().snapshot();
    note.buffering = {now.frames_per_buffer, now.buffers};
    notes.push_back(note);
    pause_between_notes(bench);
    if (note.reference) notes.back().callback_ns = reference->started_ns();
  }
  bench.player.wait_for_notes();
  return notes;
}

// How a note starting at `at` was heard, up to `limit` (where the next note starts): its
// 22050 samples with any run of SILENCE zeros or more taken out and counted.
void hear_note(const std::vector<float>& capture, std::size_t at, std::size_t limit, const std::vector<float>& expected,
               TimedNote& note) {
  std::size_t got = 0;
  bool same = true;
  for (std::size_t i = at; i < limit && got < expected.size();) {
    std::size_t zeros = 0;
    while (i + zeros < limit && capture[i + zeros] == 0.0f) ++zeros;
    if (got > 0 && zeros >= SILENCE) {
      if (i + zeros == limit) break;  // the silence after the note
      ++note.inserted_gaps;
      i += zeros;
      continue;
    }
    same = same && capture[i] == expected[got];
    ++got, ++i;
  }
  note.whole = same && got == expected.size() && note.inserted_gaps == 0;
}

// Finds each note's start in what the server played since play_timed began: SILENCE zeros, the
// first sample (0) and the known second. A start is the note of its kind whose key came last
// before it was played.
void find_timed(Bench& bench, std::vector<TimedNote>& notes) {
  bench.server->capture_for(0.2);
  std::uint64_t first = 0;
  const std::vector<float> capture = bench.server->take_capture(&first);
  bench.server->take_witness();
  const std::vector<float> program = note_samples(bench.in.current_volume.value());
  const std::vector<float> reference = note_samples(REFERENCE_VOLUME);
  std::vector<std::size_t> starts;
  for (std::size_t i = SILENCE + 1; i < capture.size(); ++i)
    if ((capture[i] == program[1] || capture[i] == reference[1]) &&
        std::all_of(&capture[i - SILENCE - 1], &capture[i], [](float s) { return s == 0.0f; }))
      starts.push_back(i - 1);
  for (std::size_t s = 0; s < starts.size(); ++s) {
    const bool is_reference = capture[starts[s] + 1] == reference[1];
    const std::int64_t played = bench.server->played_ns(first + starts[s]);
    TimedNote* match = nullptr;
    for (TimedNote& note : notes)
      if (note.reference == is_reference && note.key_ns <= played) match = &note;
    if (!match || match->found) continue;
    match->found = true;
    match->heard_ms = static_cast<double>(played - match->key_ns) / 1e6;
    hear_note(capture, starts[s], s + 1 < starts.size() ? starts[s + 1] : capture.size(),
              is_reference ? reference : program, *match);
  }
  // A note whose first samples the server replaced by silence (PipeWire drops a late quantum)
  // has no start to find. It is found by a stretch further in, counted with a gap at its start,
  // and not timed: where it would have started is not known.
  constexpr std::size_t PROBE = 4410;  // 0.1 s in: past any quantum a server drops
  const auto at = [&](std::size_t i, const std::vector<float>& samples) {
    return std::equal(&samples[PROBE], &samples[PROBE + 4], &capture[i]);
  };
  for (std::size_t i = PROBE; i + 4 <= capture.size(); ++i) {
    const bool is_program = at(i, program), is_reference = !is_program && at(i, reference);
    if (!is_program && !is_reference) continue;
    const auto after = std::upper_bound(starts.begin(), starts.end(), i);
    if (after != starts.begin() && (capture[*(after - 1) + 1] == reference[1]) == is_reference &&
        i - *(after - 1) < 2 * tone::NOTE_FRAMES)
      continue;  // a note found by its start
    const std::int64_t played = bench.server->played_ns(first + i - PROBE);
    TimedNote* match = nullptr;
    for (TimedNote& note : notes)
      if (note.reference == is_reference && note.key_ns <= played) match = &note;
    if (!match || match->found || match->headless) continue;
    match->headless = true;
    match->inserted_gaps = 1;
  }
}

// `count` notes on a plain reference stream that the first one's key opens: what a new stream
// costs on this server, opened for a note the way the program's output opens one. Empty if the
// stream cannot be opened.
std::vector<TimedNote> play_on_new_reference(Bench& bench, int count) {
  bench.server->take_capture();
  bench.server->take_witness();
  std::optional<Reference> reference;
  std::vector<TimedNote> notes;
  for (int i = 0; i < count; ++i) {
    TimedNote note;
    note.reference = true;
    note.key_ns = tone::steady_now_ns();
    if (reference) {
      reference->play();
    } else {
      reference.emplace(true);
      if (reference->error()) return {};
    }
    notes.push_back(note);
    pause_between_notes(bench);
  }
  find_timed(bench, notes);
  return notes;
}

struct NotesHeard {
  std::vector<double> ms;
  std::size_t notes = 0, inserted_gaps = 0, whole = 0, headless = 0;
  std::string missing;    // the numbers of the notes not found, from 1
  std::string with_gaps;  // the numbers of the notes that met a gap, from 1
};

NotesHeard heard_of(const std::vector<TimedNote>& notes, bool reference) {
  NotesHeard heard;
  for (const TimedNote& note : notes) {
    if (note.reference != reference) continue;
    ++heard.notes;
    heard.inserted_gaps += note.inserted_gaps;
    if (note.inserted_gaps) heard.with_gaps += ' ' + std::to_string(heard.notes);
    heard.headless += note.headless;
    if (!note.found) {
      if (!note.headless) heard.missing += ' ' + std::to_string(heard.notes);
      continue;
    }
    heard.ms.push_back(note.heard_ms);
    heard.whole += note.whole;
  }
  return heard;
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

// The first ten notes of a fresh output (nothing played before in this process): whole or not.
// Then the same on a new reference stream: what any new stream meets on this server.
void first_ten(Bench& bench) {
  const auto report = [&](const std::vector<TimedNote>& notes, bool reference) {
    const NotesHeard heard = heard_of(notes, reference);
    const std::string what = reference ? "reference's first ten" : "first ten";
    print_missing(bench, what.c_str(), heard);
    std::printf("# %s%s: heard %.1f ms median, %.1f ms the first; %zu gaps inserted%s%s\n", bench.prefix.c_str(),
                what.c_str(), percentile(heard.ms, 0.5), notes[0].found ? notes[0].heard_ms : 0.0,
                heard.inserted_gaps, heard.with_gaps.empty() ? "" : ", in notes", heard.with_gaps.c_str());
    bench.print(reference ? "ref_first_ten_whole" : "first_ten_whole", static_cast<double>(heard.whole));
  };
  std::vector<TimedNote> notes = play_timed(bench, 10, nullptr);
  find_timed(bench, notes);
  report(notes, false);
  if (const std::vector<TimedNote> ref = play_on_new_reference(bench, 10); !ref.empty()) report(ref, true);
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
  const tone::Stats::Snapshot before = bench.player.stats().snapshot();
  const std::uint64_t ref_underflows = reference.underflows();
  std::uint64_t from = 0;
  bench.server->take_capture(&from);
  const int count = static_cast<int>(length.count() * 1000 / (NOTE_SPACING_MS + NOTE_JITTER_MS / 2));
  std::vector<TimedNote> notes = play_timed(bench, count, &reference);
  find_timed(bench, notes);
  std::uint64_t to = 0;
  bench.server->take_capture(&to);
  const tone::Stats::Snapshot after = bench.player.stats().snapshot();
  const NotesHeard program = heard_of(notes, false), ref = heard_of(notes, true);
  print_missing(bench, (part + "program").c_str(), program);
  print_missing(bench, (part + "reference").c_str(), ref);
  std::vector<double> pickup, after_callback;
  for (const TimedNote& note : notes) {
    if (!note.reference || !note.found || note.callback_ns < note.key_ns) continue;
    pickup.push_back(static_cast<double>(note.callback_ns - note.key_ns) / 1e6);
    after_callback.push_back(note.heard_ms - pickup.back());
  }
  std::printf("# %s%s: the server played %s; the reference's callback took a note %.2f ms after it was handed "
              "over and it was heard %.2f ms after that (medians); output dropouts %llu, underflows %llu; the "
              "reference's underflows %llu\n",
              bench.prefix.c_str(), name, server_pace(bench, from, to).c_str(), percentile(pickup, 0.5),
              percentile(after_callback, 0.5), static_cast<unsigned long long>(after.dropouts - before.dropouts),
              static_cast<unsigned long long>(after.underflows - before.underflows),
              static_cast<unsigned long long>(reference.underflows() - ref_underflows));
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
  const tone::Stats::Snapshot before = bench.player.stats().snapshot();
  std::vector<TimedNote> notes = play_timed(bench, count, nullptr);
  find_timed(bench, notes);
  const NotesHeard heard = heard_of(notes, false);
  print_missing(bench, "heard rhythm", heard);
  if (heard.ms.empty()) return;
  const tone::Stats::Snapshot after = bench.player.stats().snapshot();
  // What else could bend the heard starts: a dropout (it shifts every later note), or a stream
  // swapped between notes.
  std::printf("# %sheard rhythm: key to sound %.2f ms median; dropouts seen meanwhile %llu; buffering %lu x %d, "
              "then %lu x %d\n",
              bench.prefix.c_str(), percentile(heard.ms, 0.5),
              static_cast<unsigned long long>(after.dropouts - before.dropouts), before.frames_per_buffer,
              before.buffers, after.frames_per_buffer, after.buffers);
  const auto [low, high] = std::minmax_element(heard.ms.begin(), heard.ms.end());
  bench.print("heard_rhythm_spread_ms", *high - *low);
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
  // sign.
  const tone::Stats::Snapshot paused = bench.player.stats().snapshot();
  std::vector<TimedNote> notes = play_timed(bench, 3, nullptr);
  find_timed(bench, notes);
  const tone::Stats::Snapshot played = bench.player.stats().snapshot();
  // A dropout or a swapped stream between the notes would move the next ones as well.
  std::printf("# %snotes after the pause: heard %.2f, %.2f, %.2f ms after their keys (0: not found); buffering "
              "%lu x %d before the pause, %lu x %d after the notes; dropouts seen meanwhile %llu\n",
              bench.prefix.c_str(), notes[0].heard_ms, notes[1].heard_ms, notes[2].heard_ms, paused.frames_per_buffer,
              paused.buffers, played.frames_per_buffer, played.buffers,
              static_cast<unsigned long long>(played.dropouts - paused.dropouts));
  print_after_pause(bench, notes, false);
  // The same pause again, and a plain stream opened by the key: what the server makes any new
  // stream wait after a silence.
  std::this_thread::sleep_for(after);
  notes = play_on_new_reference(bench, 3);
  if (notes.empty()) return;
  std::printf("# %sreference's notes after the pause (a plain stream opened by the first key): heard %.2f, %.2f, "
              "%.2f ms after their keys (0: not found)\n",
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
void measure(support::Server kind, const Plan& plan, int argc, char** argv) {
  QApplication application(argc, argv);
  Bench bench(kind);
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
  const double server_alone = server_cpu_percent(bench, plan.server_alone);
  first_ten(bench);
  {
    const Beside busy = busy_core();
    settling(bench, plan.settling);
    print_buffering(bench);
    steady_run(bench, plan.run);
    const tone::Stats::Snapshot after = bench.player.stats().snapshot();
    std::printf("# %safter the run: %lu frames x %d buffers\n", bench.prefix.c_str(), after.frames_per_buffer,
                after.buffers);
    heard_rhythm(bench, plan.rhythm_notes);
    polyphony(bench);
  }
  bench.player.error();  // the program's output has initialised PortAudio: the reference joins it
  if (Reference reference; reference.error()) {
    std::printf("# %s: the reference stream cannot be opened (%s): no scenarios\n", name, reference.error());
  } else {
    std::printf("# %s: the reference: a plain PortAudio stream, 256 frames x 2 (11.6 ms), on the same default "
                "device, normal priority, each note started by the next callback; its notes and the program's "
                "take turns\n",
                name);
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
