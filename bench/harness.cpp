/*
 * Drives the real instrument window and its player against a private sound server, and reads back
 * what happened. Key presses enter as Qt events on the window, which plays them on the player it
 * points to. A Stretch brackets some playing: its construction marks the start, and printing it
 * gives the differences since then. Joining the graph comes before any measuring, since it renames
 * the figures and replaces player and window.
 */
#include "bench/harness.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <utility>

#include "bench/statistics.h"
#include "input/input.h"
#include "tests/support/process.h"
#include "tests/support/shown_window.h"
#include "tone/graph.h"

namespace bench {

void print(const char* name, double value) {
  std::printf("%s: %.3f\n", name, value), std::fflush(stdout);
}

// Runs an event loop instead of sleeping, so that the window's events and timers are still served
// meanwhile.
void run_events_for(std::chrono::milliseconds length) {
  QEventLoop loop;
  QTimer::singleShot(length, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

Bench::Bench(support::Server kind_in, std::string reference_program_in, support::Sink sink, bool headphones)
    : kind(kind_in),
      server(support::make_server(kind, true, sink, headphones)),
      prefix(std::string(support::name_of(kind)) + '_'),
      reference_program(std::move(reference_program_in)) {
  for (const auto& [text, note] : input::key_to_note) keys.push_back(text[0]);
  start_afresh();
}

// The window holds a bare pointer to the player, so it goes first. Both old ones are gone before a
// new player is made, so two outputs of ours are never open together.
void Bench::start_afresh() {
  in.reset();
  player.reset();
  player = std::make_unique<tone::Player>();
  in = std::make_unique<app::Instrument>();
  in->player = player.get();
  if (!support::show_window(*in)) std::printf("# %sthe window was never exposed\n", prefix.c_str());
}

// The prefix less its last character names the route: "pipewire_graph_" gives "pipewire_graph".
// Prefix and in_graph stay changed even when this returns false.
bool Bench::join_graph(const std::string& graph_prefix, int rate) {
  prefix = graph_prefix;
  in_graph = true;
  const std::string route = prefix.substr(0, prefix.size() - 1);
  if (!tone::graph_library_in_front()) {
    std::printf("# %s: not measured: PipeWire's JACK library (pipewire-jack) is not installed\n", route.c_str());
    return false;
  }
  // A rate of 0 skips the command. If the command fails, that is noted and the run goes on.
  if (rate != 0 &&
      support::run_process({"pw-metadata", "-n", "settings", "0", "clock.force-rate", std::to_string(rate)}, {}, 10)
              .exit_code != 0)
    std::printf("# %s: the graph's rate could not be set\n", route.c_str());
  run_events_for(std::chrono::milliseconds(500));
  start_afresh();  // the output joins the graph at that rate
  return true;
}

void Bench::print(const std::string& name, double value) const {
  bench::print((prefix + name).c_str(), value);
}

void Bench::press_key(char key) {
  QTest::keyClick(in->root.get(), key);
}

// The interval is waited out after each press, so 750 presses at 80 ms take at least 60 s. Returns
// once the notes have ended.
void Bench::press_keys(int count, std::chrono::milliseconds interval) {
  for (int i = 0; i < count; ++i) {
    press_random_key();
    QTest::qWait(static_cast<int>(interval.count()));
  }
  player->wait_for_notes();
}

// What was captured earlier is taken and dropped, so that only sound from here on is judged.
Stretch::Stretch(Bench& bench) : before(bench.stats()), missed_before(bench.server->missed_cycles()) {
  bench.server->take_capture();
  bench.server->take_witness();
}

support::Heard Stretch::heard(Bench& bench) const {
  bench.server->capture_for(0.2);
  return support::take_heard(*bench.server);
}

// The capture's last 0.2 s run before the counters are read, so both cover the notes' tail.
void Stretch::print(Bench& bench, const std::string& part) const {
  const support::Heard heard = this->heard(bench);
  const tone::Stats::Snapshot after = bench.stats();
  const auto figure = [&](const char* name, double value) { bench.print(part + name, value); };
  figure("underflows", static_cast<double>(after.underflows - before.underflows));
  figure("dropouts", static_cast<double>(after.dropouts - before.dropouts));
  figure("inserted_gaps", static_cast<double>(heard.inserted_gaps));
  // The underflow flag misses most dropouts: the server's own count of graph cycles in which
  // a client had not delivered (PipeWire) and the silence inserted in its output tell them.
  if (bench.kind == support::Server::pipewire)  // the only one that keeps such a count
    figure("missed_graph_cycles", static_cast<double>(bench.server->missed_cycles() - missed_before));
  if (heard.captures_disagreed)
    std::printf("# %s%stwo captures disagreed; the fuller one counted\n", bench.prefix.c_str(), part.c_str());
}

// The steps between neighbouring anchors: indexes 0, 256 and 512 give 256 twice.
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

}  // namespace bench
