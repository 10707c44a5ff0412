// What every part of the benchmark plays with: the program as a player starts it (its output and
// its shown window) on a private sound server, processes of ours beside it, and the timed notes,
// played and then found in the server's exact output.
//
// Thread safety: everything here belongs to the benchmark's main thread, which runs Qt's events.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/shell.h"
#include "bench/matching.h"
#include "bench/reference.h"
#include "tests/support/sound_server.h"
#include "tone/tone.h"

namespace bench {

// One `name: value` line.
void print(const char* name, double value);

// The names in `folder`, but "." and "..": a /proc listing (a process's threads, its descriptors).
std::vector<std::string> entries_in(const std::string& folder);

// CPU seconds of a process's threads that run now, or of one of them.
double cpu_seconds_of(pid_t pid, pid_t thread = 0);

// Runs the event loop for `length`, asleep until an event comes, as an idle program's does: what
// the program does on its own in a pause (its timers, its answer to the window's activation)
// happens meanwhile.
void run_events_for(std::chrono::milliseconds length);

// A process of ours beside the measurement, running `body` (which does not return) in a process
// group of its own; ended with that group, and waited for, when this goes.
class Beside {
 public:
  explicit Beside(const std::function<void()>& body);
  ~Beside();
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

 private:
  pid_t pid_;
};

// `count` busy loops at normal priority, one process each, as a player's other programs would
// keep that many cores busy.
Beside busy_cores(int count);

// The program as a player starts it: its output (a Player) and its shown window.
struct Bench {
  Bench(support::Server kind_in, std::string reference_program_in);

  // A fresh start: the window and the output there were are gone first (the window points at
  // the output), so that nothing of theirs carries over to the new ones.
  void start_afresh();

  void print(const std::string& name, double value) const;
  void press_key(char key);
  void press_random_key() { press_key(keys[random() % keys.size()]); }
  // `count` random keys, `interval` apart; returns once their notes have ended.
  void press_keys(int count, std::chrono::milliseconds interval);
  tone::Stats::Snapshot stats() { return player->stats().snapshot(); }

  support::Server kind;
  std::unique_ptr<support::SoundServer> server;  // before the player: it points the audio library at itself
  std::string prefix;
  std::string reference_program;  // the keldravon_bench_reference executable
  bool in_graph = false;          // the references play inside PipeWire's graph, as the program then does
  std::unique_ptr<tone::Player> player;
  std::unique_ptr<app::Instrument> in;
  std::mt19937 random{12};
  std::vector<char> keys;  // every key that plays a note
};

// What a stretch of playing did to the output, from the output's own counters and the server's
// exact output: made before the stretch, printed after it.
struct Stretch {
  explicit Stretch(Bench& bench);
  // What the server played since, as heard (0.2 s more are captured first, for the last note's end).
  support::Heard heard(Bench& bench) const;
  // Its figures, named `part` + underflows, dropouts, inserted_gaps (and missed_graph_cycles).
  void print(Bench& bench, const std::string& part) const;

  tone::Stats::Snapshot before;
  std::uint64_t missed_before;
};

// The program's timed note is A4 at the window's volume (key m); see matching.h.
constexpr char TIMED_KEY = 'm';

// Between two timed notes: longer than a note, so that each is found by the silence before it,
// and uneven, so that the notes do not keep one phase against the callbacks.
constexpr int NOTE_SPACING_MS = 600, NOTE_JITTER_MS = 40;

// Plays `count` timed notes, NOTE_SPACING_MS + up to NOTE_JITTER_MS apart, the program's and, where there is a reference,
// the reference's in turn; starts each of the program's from the bench's own clock reading right
// before its key (a key click reaches play_note before it returns), each of the reference's from
// the child's (reference.h).
std::vector<TimedNote> play_timed(Bench& bench, int count, Reference* reference);

// Finds the notes played since play_timed began in what the server played (matching.h).
void hear_timed(Bench& bench, std::vector<TimedNote>& notes);

// `count` notes on a plain reference stream that the first one opens: what a new stream costs
// on this server, opened for a note the way the program's output opens one. Empty if the stream
// cannot be opened (`why` says why).
std::vector<TimedNote> play_on_new_reference(Bench& bench, int count, std::string& why);

// A comment line for the notes of `heard` that were heard without their beginning or not at all.
void print_missing(Bench& bench, const char* what, const NotesHeard& heard);

}  // namespace bench
