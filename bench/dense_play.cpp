#include "bench/dense_play.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/beside.h"
#include "bench/statistics.h"
#include "bench/timed.h"
#include "tone/core.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

// The output's buffering as it stands.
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
// the sound (its timing is measured on notes apart, in the scenarios).
void steady_run(Bench& bench, std::chrono::seconds length) {
  const Stretch stretch(bench);
  const int notes = static_cast<int>(length.count() * 25 / 2);
  bench.press_keys(notes, 80ms);
  bench.print("run_notes", notes);
  stretch.print(bench, "");
  bench.print("max_callback_gap_ms", bench.stats().max_callback_gap_s * 1e3);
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

// 64 to 512 notes at once: the callback's load, and the most voices without an underflow or a gap.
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
    std::printf("# %s%d voices: callback load %.4f, underflows %llu, inserted gaps %zu\n", bench.prefix.c_str(), voices,
                load, static_cast<unsigned long long>(underflows), heard.inserted_gaps);
    if (underflows == 0 && heard.inserted_gaps == 0)
      best = voices;
    else
      break;
  }
  bench.print("max_voices_without_underflow", best);
}

}  // namespace

void dense_play(Bench& bench, std::chrono::seconds settling_length, std::chrono::seconds run, int rhythm_notes) {
  const Beside busy = busy_cores(1);
  settling(bench, settling_length);
  print_buffering(bench);
  steady_run(bench, run);
  heard_rhythm(bench, rhythm_notes);
  polyphony(bench);
}

}  // namespace bench
