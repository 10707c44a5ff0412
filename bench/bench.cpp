// What a player hears, measured on the real program and real (private) sound servers: the time
// from a key press to its first sample in the server's own output, beside a plain PortAudio
// stream played the same way (the reference, reference.h), in the scenarios (scenarios.h); the
// first notes of fresh starts (fresh_starts.h), dense play (dense_play.h), the idle part
// (idle.h), start-up and memory (startup.h); and, asked for alone, an hour of play (soak.h).
// Prints one `name: value` line per figure. What depends on the sound server is measured once per
// route, each in a process of its own, and prefixed `pulse_` or `pipewire_` (through ALSA), or
// `pipewire_graph_` (the program inside PipeWire's graph, tone/graph.h, beside a plain JACK
// client), and `pipewire_graph48_` (the same at a stock desktop's 48000 Hz); a graph route ends
// with the desktop's default sink switched under the program (switch.h).
// Usage: keldravon_bench [--quick] [pulse|pipewire|pipewire_graph|pipewire_graph48|startup]
//        keldravon_bench soak [--quick] [pulse|pipewire|pipewire_graph]   (an hour per route; --quick: 10 minutes)
//        keldravon_bench switch pipewire_graph|pipewire_graph48         (the default sink switched, alone)
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/beside.h"
#include "bench/dense_play.h"
#include "bench/fresh_starts.h"
#include "bench/harness.h"
#include "bench/idle.h"
#include "bench/scenarios.h"
#include "bench/soak.h"
#include "bench/startup.h"
#include "bench/switch.h"
#include "tests/support/sound_server.h"
#include "tone/core.h"
#include "tone/graph.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

// How long each part runs. The pauses of the idle part outlast the output's idle close (30 s),
// so that whatever keeps a stream open through a pause, or fails to, shows.
struct Plan {
  std::chrono::seconds settling, run, scenario, idle;
  int rhythm_notes;
};
constexpr Plan FULL{60s, 300s, 120s, 60s, 20};
constexpr Plan QUICK{10s, 20s, 20s, 35s, 8};

// What every route ends with: the idle part, and what the capture missed over the whole run.
void idle_and_overruns(Bench& bench, const Plan& plan) {
  idle(bench, plan.idle, 10s);
  bench.print("capture_overruns", static_cast<double>(bench.server->capture_overruns()));
}

// A route inside PipeWire's graph: its sink, and the rate the graph is held at (0: left at the
// server's own).
struct GraphRoute {
  const char* name;
  support::Sink sink;
  int rate;
  void (*measure)(const GraphRoute&, const Plan&, const std::string&, int, char**);
  bool soaks;  // the hour of play too
};

// `bench` on `route`'s server, into the graph (Bench::join_graph).
bool join_graph(Bench& bench, const GraphRoute& route) {
  return bench.join_graph(std::string(route.name) + '_', route.rate);
}

// Every figure of the ALSA route on one server, in a process of its own (a process can point its
// audio library at one server only).
void measure(support::Server kind, const Plan& plan, const std::string& reference_program, int argc, char** argv) {
  QApplication application(argc, argv);
  Bench bench(kind, reference_program);
  const char* name = support::name_of(kind);
  std::printf("# %s: private server, null sink, float32 mono 44100 Hz, captured exactly\n", name);
  if (kind == support::Server::pulse)
    std::printf(
        "# %s: a sample is played when the pipe sink's clock reaches it: known from the reads of its fifo "
        "that came soonest after a write, so late by the sink's timer and the reader waking at their best "
        "in a quarter second (not measured here; the reference's figures below bound it)\n",
        name);
  else
    std::printf(
        "# %s: a sample is played at the start of the graph cycle after the one in which the null sink "
        "took it in, by the driver's clock, when a sound card would begin to play it (it would add its own "
        "headroom)\n",
        name);
  std::printf(
      "# %s: every latency is heard, from the key to the note's first sample in the server's output; "
      "key_to_dac_* and pickup_* are gone, they were the output's own account\n",
      name);
  std::printf(
      "# %s: the reference: a plain PortAudio stream, 256 frames per callback, 2 x 256 frames (11.6 ms) of "
      "latency asked for, on the same default device, in a process of its own, normal priority, each note "
      "started by the next callback and timed from when that process was asked for it\n",
      name);
  first_notes(bench, "");
  dense_play(bench, plan.settling, plan.run, plan.rhythm_notes);
  play_scenarios(bench, plan.scenario);
  {
    const Beside busy = busy_cores(cores());
    // The first of the ten starts too: not the output that played the scenarios.
    run_events_for(1s);
    bench.start_afresh();
    first_notes(bench, "all_busy_");
  }
  idle_and_overruns(bench, plan);
}

// The program inside PipeWire's graph, beside the plainest JACK client there as the reference:
// the graph route's scenarios and fresh starts, and what an idle program costs the graph. The
// graph is held at our rate, so that every note is judged bit for bit (at another rate the mix is
// converted, as the tests judge, and notes come the converter's delay later: see "Inside the
// graph" in docs/performance.md).
void measure_graph(const GraphRoute& graph, const Plan& plan, const std::string& reference_program, int argc,
                   char** argv) {
  QApplication application(argc, argv);
  Bench bench(support::Server::pipewire, reference_program, graph.sink);
  if (!join_graph(bench, graph)) return;
  std::printf(
      "# pipewire_graph: the program plays inside the graph (PipeWire's JACK library in front, the graph "
      "at 44100 Hz, held there); the reference: a plain PortAudio stream on the JACK host API in a process "
      "of its own, the graph's quantum, 128 frames asked for, normal priority\n");
  first_notes(bench, "");
  const tone::Stats::Snapshot route = bench.stats();
  std::printf("# pipewire_graph: the output's stream %s, at %.0f Hz\n",
              route.in_graph ? "plays inside the graph" : "went through ALSA", route.rate);
  play_scenarios(bench, plan.scenario);
  idle_and_overruns(bench, plan);
}

// The graph route as a stock desktop runs it: a stereo sink at 48000 Hz, 44100 not allowed. The
// program converts its mix; the reference, a plain JACK client, plays at the graph's rate. Both
// are judged as converted notes (matching.h): the scenarios only, beside the route at 44100.
void measure_graph48(const GraphRoute& graph, const Plan& plan, const std::string& reference_program, int argc,
                     char** argv) {
  QApplication application(argc, argv);
  Bench bench(support::Server::pipewire, reference_program, graph.sink);
  if (!join_graph(bench, graph)) return;
  std::printf(
      "# pipewire_graph48: the private server as a stock desktop's: stereo sink, 48000 Hz, 44100 not allowed, "
      "captured at 48000; the reference: a plain PortAudio stream on the JACK host API at the graph's rate; notes "
      "judged on level, onset, length and pitch, not bit for bit\n");
  play_scenarios(bench, plan.scenario);
  const tone::Stats::Snapshot route = bench.stats();
  std::printf("# pipewire_graph48: the output's stream %s, at %.0f Hz\n",
              route.in_graph ? "played inside the graph" : "went through ALSA", route.rate);
  bench.print("capture_overruns", static_cast<double>(bench.server->capture_overruns()));
}

// The routes inside PipeWire's graph, each measured in a process started with PipeWire's JACK
// library in front, as the program does.
constexpr GraphRoute GRAPH_ROUTES[] = {
    {"pipewire_graph", support::Sink::test, tone::SAMPLE_RATE, measure_graph, true},
    {"pipewire_graph48", support::Sink::desktop, 0, measure_graph48, false}};

// The default sink switched under the program, on a server of its own that has a second sink:
// that sink's driver and capture run all along, and would count in the route's other figures
// (the idle server's CPU, its missed cycles).
void measure_switch(const GraphRoute& route, const std::string& reference_program, int argc, char** argv) {
  QApplication application(argc, argv);
  Bench bench(support::Server::pipewire, reference_program, route.sink, /*headphones=*/true);
  if (join_graph(bench, route)) default_switch(bench);
}

const GraphRoute* graph_route(const char* name) {
  for (const GraphRoute& route : GRAPH_ROUTES)
    if (name && std::strcmp(name, route.name) == 0) return &route;
  return nullptr;
}

// Waits for a measuring process; a comment line if it failed.
void wait_for(pid_t child, const char* route) {
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::printf("# %s: the measuring process failed (status %d)\n", route, status);
}

// Runs this benchmark over for `route`'s figures of `mode` ("soak", "switch" or none), in a new
// process, and waits for it: what the graph's JACK library and a server leave in a process
// carries into no other part.
void run_graph_route(const char* self, const char* mode, bool quick, const char* route) {
  std::vector<const char*> graph_argv{self};
  if (mode) graph_argv.push_back(mode);
  if (quick) graph_argv.push_back("--quick");
  graph_argv.push_back(route);
  graph_argv.push_back(nullptr);
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    execv("/proc/self/exe", const_cast<char* const*>(graph_argv.data()));
    _exit(127);
  }
  wait_for(child, route);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const bench::Plan* plan = &bench::FULL;
  bool soak = false, switches = false;
  const char* only = nullptr;  // one route's figures only
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      plan = &bench::QUICK;
    else if (std::strcmp(argv[i], "soak") == 0)
      soak = true;
    else if (std::strcmp(argv[i], "switch") == 0)
      switches = true;
    else
      only = argv[i];
  }
  const std::chrono::seconds soak_length = plan == &bench::QUICK ? 10min : 60min;
  // A graph route's figures come from a process that started with PipeWire's JACK library in
  // front, as the program does: this one, started over, or (in a whole run) one started for them.
  const bench::GraphRoute* graph = bench::graph_route(only);
  if (graph) tone::put_graph_library_in_front(argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::string folder = std::string(argv[0]).substr(0, std::string(argv[0]).rfind('/') + 1);
  const std::string reference_program = folder + "keldravon_bench_reference";
  if (graph) {
    if (switches) {
      bench::measure_switch(*graph, reference_program, argc, argv);
    } else if (!soak) {
      graph->measure(*graph, *plan, reference_program, argc, argv);
      bench::run_graph_route(argv[0], "switch", false, graph->name);
    } else if (graph->soaks) {
      bench::soak(support::Server::pipewire, true, soak_length, argc, argv);
    }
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
        bench::soak(kind, false, soak_length, argc, argv);
      else
        bench::measure(kind, *plan, reference_program, argc, argv);
      std::fflush(stdout);
      _exit(0);
    }
    bench::wait_for(child, support::name_of(kind));
  }
  for (const bench::GraphRoute& route : bench::GRAPH_ROUTES) {
    if (only || (soak && !route.soaks)) continue;
    bench::run_graph_route(argv[0], soak ? "soak" : nullptr, plan == &bench::QUICK, route.name);
  }
  if (!soak && (!only || std::strcmp(only, "startup") == 0)) bench::startup(folder + "keldravon_first_paint");
  return 0;
}
