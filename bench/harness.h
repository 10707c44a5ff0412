// The program as a player starts it (its output and its shown window) on a private sound server,
// and what every part of the benchmark reads of it: its figures, printed one `name: value` line
// each, and what the server made of a stretch of playing.
//
// Thread safety: everything here belongs to the benchmark's main thread, which runs Qt's events.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/shell.h"
#include "tests/support/sound_server.h"
#include "tone/tone.h"

namespace bench {

// One `name: value` line.
void print(const char* name, double value);

// Runs the event loop for `length`, asleep until an event comes, as an idle program's does: what
// the program does on its own in a pause (its timers, its answer to the window's activation)
// happens meanwhile.
void run_events_for(std::chrono::milliseconds length);

// The program as a player starts it: its output (a Player) and its shown window.
struct Bench {
  // On a private server of `kind_in` playing to `sink`, and where `headphones`, with a second sink
  // beside it (sound_server.h).
  Bench(support::Server kind_in, std::string reference_program_in, support::Sink sink = support::Sink::test,
        bool headphones = false);

  // A fresh start: the window and the output there were are gone first (the window points at
  // the output), so that nothing of theirs carries over to the new ones.
  void start_afresh();

  // Into PipeWire's graph: the figures prefixed `graph_prefix`, the references played in the graph
  // as well, the graph held at `rate` (0: left at the server's own), and a fresh start there.
  // False, after a comment line, where PipeWire's JACK library is not in front (tone/graph.h).
  // REQUIRES: a PipeWire server.
  bool join_graph(const std::string& graph_prefix, int rate);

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

// The server's pace between two capture indexes: how many samples each anchor of its capture
// covered (PipeWire: its quantum; PulseAudio: what the sink wrote at once, its latency), in words.
std::string server_pace(Bench& bench, std::uint64_t from, std::uint64_t to);

}  // namespace bench
