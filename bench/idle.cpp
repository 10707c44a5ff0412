#include "bench/idle.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/proc.h"
#include "bench/reference.h"
#include "bench/timed.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

// This process's CPU, less the thread that reads the sound server's capture for the benchmark.
double own_cpu_seconds(const support::SoundServer& server) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  double all = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  for (pid_t thread : server.capture_threads()) all -= cpu_seconds_of(getpid(), thread);
  return all;
}

// The sound server's CPU seconds so far, all its processes together.
double server_cpu_seconds(const support::SoundServer& server) {
  double seconds = 0;
  for (pid_t pid : server.processes()) seconds += cpu_seconds_of(pid);
  return seconds;
}

// The sound server's own CPU over `window`, in percent, the event loop running meanwhile, and the
// pace it ran at (server_pace).
struct ServerLoad {
  double cpu_percent;
  std::string pace;
};
ServerLoad server_load(Bench& bench, std::chrono::seconds window) {
  const auto next_index = [&] {
    std::uint64_t first = 0;
    return first + bench.server->take_capture(&first).size();
  };
  const std::uint64_t from = next_index();
  const double before = server_cpu_seconds(*bench.server);
  run_events_for(window);
  const double cpu_percent = 100 * (server_cpu_seconds(*bench.server) - before) / static_cast<double>(window.count());
  return {cpu_percent, server_pace(bench, from, next_index())};
}

// What a client with its stream open and silent costs the machine: its own CPU (`client_seconds`)
// and the server's over ACTIVE_SILENT, in percent of a core, the event loop running meanwhile.
// Printed as `part`active_silent_cpu_percent, both shares in a comment line.
constexpr std::chrono::seconds ACTIVE_SILENT{30};
void active_silent_cpu(Bench& bench, const std::string& part, const char* who,
                       const std::function<double()>& client_seconds) {
  const double client = client_seconds(), server = server_cpu_seconds(*bench.server);
  run_events_for(ACTIVE_SILENT);
  const double seconds = static_cast<double>(ACTIVE_SILENT.count());
  const double client_percent = 100 * (client_seconds() - client) / seconds;
  const double server_percent = 100 * (server_cpu_seconds(*bench.server) - server) / seconds;
  std::printf("# %s%s, its stream open and silent for %lld s: %.3f %% of a core, the server %.3f %%\n",
              bench.prefix.c_str(), who, static_cast<long long>(ACTIVE_SILENT.count()), client_percent, server_percent);
  bench.print(part + "active_silent_cpu_percent", client_percent + server_percent);
}

// The first of the notes after a pause, the program's or a new reference stream's, and how it
// sits against the next two.
void print_after_pause(Bench& bench, const std::vector<TimedNote>& notes, bool reference) {
  print_missing(bench, reference ? "reference's notes after the pause" : "notes after the pause",
                heard_of(notes, reference));
  if (!std::all_of(notes.begin(), notes.end(), [](const TimedNote& note) { return note.found; })) return;
  const std::string part = reference ? "ref_" : "";
  bench.print(part + "first_note_after_idle_heard_ms", notes[0].heard_ms);
  bench.print(part + "first_note_after_idle_vs_next_ms",
              notes[0].heard_ms - (notes[1].heard_ms + notes[2].heard_ms) / 2);
}

// Whether the instrument's window has the focus, once the activation asked for has come.
bool window_active(Bench& bench) {
  QTest::qWait(200);
  return bench.in->root->isActiveWindow();
}

// A pause with the window active (the player still at the instrument), what the program and the
// server cost over its end, and the notes after it; then a pause with another window active (the
// player gone elsewhere) and what the instrument costs meanwhile; then a new reference stream's
// notes after the same pause. Returns the server's load over `window` after the second pause.
// REQUIRES: `pause` at least ACTIVE_SILENT.
ServerLoad idle_program(Bench& bench, std::chrono::seconds pause, std::chrono::seconds window) {
  bench.in->root->activateWindow();
  QApplication::setActiveWindow(bench.in->root.get());
  const bool active_before = window_active(bench);
  run_events_for(pause - ACTIVE_SILENT);
  active_silent_cpu(bench, "", "the program, its window active", [&] { return own_cpu_seconds(*bench.server); });
  std::printf("# %sthe instrument's window active through the first pause: %s\n", bench.prefix.c_str(),
              active_before && bench.in->root->isActiveWindow() ? "yes" : "no");
  std::printf("# %sstream open after the pause with the window active: %s\n", bench.prefix.c_str(),
              bench.player->stream_open() ? "yes" : "no");
  const tone::Stats::Snapshot paused = bench.stats();
  std::vector<TimedNote> notes = play_timed(bench, 3, nullptr);
  hear_timed(bench, notes);
  // A dropout between the notes would move the next ones as well.
  std::printf(
      "# %snotes after the pause: heard %.2f, %.2f, %.2f ms after their keys (0: not found); dropouts seen "
      "meanwhile %llu\n",
      bench.prefix.c_str(), notes[0].heard_ms, notes[1].heard_ms, notes[2].heard_ms,
      static_cast<unsigned long long>(bench.stats().dropouts - paused.dropouts));
  print_after_pause(bench, notes, false);

  QWidget elsewhere;  // another program's window, which the player turned to
  elsewhere.setWindowTitle("elsewhere");
  elsewhere.resize(200, 100);
  elsewhere.show();
  if (!QTest::qWaitForWindowExposed(&elsewhere))
    std::printf("# %sthe other window was never exposed\n", bench.prefix.c_str());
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
  std::printf(
      "# %sreference's notes after the pause (a plain stream opened by the first note): heard %.2f, %.2f, "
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

// The reference's counterpart of the program's active silence: a plain stream (a plain JACK
// client in the graph), opened and started, playing nothing, the program gone.
void reference_active_silent_cpu(Bench& bench) {
  Reference reference(bench.reference_program, false, bench.in_graph);
  if (!reference.error().empty()) {
    std::printf("# %sthe reference stream cannot be opened (%s): no ref_active_silent_cpu_percent\n",
                bench.prefix.c_str(), reference.error().c_str());
    return;
  }
  run_events_for(1s);  // the server has taken the new stream in
  active_silent_cpu(bench, "ref_", "the reference", [&] { return cpu_seconds_of(reference.pid()); });
}

}  // namespace

void idle(Bench& bench, std::chrono::seconds pause, std::chrono::seconds window) {
  idle_server_cost(bench, idle_program(bench, pause, window), window);
  reference_active_silent_cpu(bench);
}

}  // namespace bench
