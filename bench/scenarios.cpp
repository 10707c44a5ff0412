/*
 * Plays the program's notes and the reference's alternately in one run, then splits the results by
 * who played, so that both are measured under the same conditions. A single Reference serves all
 * four runs: its underflow count carries on from one to the next, and each run reports the rise
 * since its own start. Extra load is held by a local object in a block around the run it belongs
 * to. Figures go through bench.print, and remarks are printed as lines starting with "# ".
 */
#include "bench/scenarios.h"

#include <QTest>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/beside.h"
#include "bench/statistics.h"
#include "bench/timed.h"

namespace bench {
namespace {

// The program's notes and the reference's, in turn, for `length`: from key to first sample as
// the server played it, and the silence inserted in them.
void scenario(Bench& bench, const char* name, std::chrono::seconds length, Reference& reference) {
  const std::string part = std::string(name) + "_";
  const tone::Stats::Snapshot before = bench.stats();
  // Asked while no play() awaits its answer: replies come back in order on one socket, so a
  // pending "played" line would be read as this count.
  const std::uint64_t ref_underflows = reference.underflows();
  std::uint64_t from = 0;
  bench.server->take_capture(&from);
  // Divides by the mean gap, the spacing plus half the jitter, and rounds down. Were these 600 and
  // 100 ms, 60 s would give 60000 / 650 = 92 notes.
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
    // A callback time earlier than the key, such as the 0 that means no callback started the note,
    // would give a negative wait and pull the medians down.
    if (!note.reference || !note.found || note.callback_ns < note.key_ns) continue;
    pickup.push_back(static_cast<double>(note.callback_ns - note.key_ns) / 1e6);
    // Splits the delay in two: with the callback 4 ms after the key and the note heard at 15 ms,
    // pickup gets 4 and this gets 11.
    after_callback.push_back(note.heard_ms - pickup.back());
  }
  std::printf(
      "# %s%s: the server played %s; the reference's callback took a note %.2f ms after it was asked "
      "for and it was heard %.2f ms after that (medians); output dropouts %llu, underflows %llu; the "
      "reference's underflows %llu\n",
      bench.prefix.c_str(), name, server_pace(bench, from, to).c_str(), percentile(pickup, 0.5),
      percentile(after_callback, 0.5), static_cast<unsigned long long>(after.dropouts - before.dropouts),
      static_cast<unsigned long long>(after.underflows - before.underflows),
      static_cast<unsigned long long>(reference.underflows() - ref_underflows));
  // Comes after the closing underflows() request, so a failure in that exchange is reported as
  // well.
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
  // A delay common to all notes cancels out here: a median of 12 ms and a p99 of 19 ms give 7, as
  // do 32 and 39.
  bench.print(part + "evenness_ms", percentile(program.ms, 0.99) - percentile(program.ms, 0.5));
  const auto [low, high] = p99_difference_spread(program.ms, ref.ms);
  std::printf("# %s%s: the program's p99 less the reference's, over resamples of both notes: %.2f to %.2f ms (95 %%)\n",
              bench.prefix.c_str(), name, low, high);
}

}  // namespace

void play_scenarios(Bench& bench, std::chrono::seconds length) {
  const char* name = bench.prefix.c_str();
  // With `with_note` false the constructor waits for "opened", so a stream that cannot be opened
  // shows in error() before any scenario begins.
  Reference reference(bench.reference_program, false, bench.in_graph);
  if (!reference.error().empty()) {
    std::printf("# %sthe reference stream cannot be opened (%s): no scenarios\n", name, reference.error().c_str());
    return;
  }
  std::printf("# %sthe program's notes and the reference's take turns\n", name);
  QTest::qWait(1000);  // the server has taken the new stream in
  scenario(bench, "quiet", length, reference);
  {
    // The block destroys `busy` before the next scenario sets up its own load.
    const Beside busy = busy_cores(1);
    scenario(bench, "busy", length, reference);
  }
  {
    const Beside client = small_quantum_client(bench.kind);
    QTest::qWait(1000);  // connected and linked
    scenario(bench, "small_quantum", length, reference);
  }
  {
    const Beside busy = busy_cores(cores());
    std::printf("# %sall_busy: %d busy loops, one per core\n", name, cores());
    scenario(bench, "all_busy", length, reference);
  }
}

}  // namespace bench
