/*
 * Counts how many notes come out whole when playing begins on an output just opened. Each round
 * plays notes through the bench's player, looks for them in what the server captured, and then has
 * a new reference process play as many. The program's side goes first, and its counters are read
 * before the reference sounds, so that neither is charged with the other's trouble. Sums over the
 * rounds become the figures; the detail of single rounds goes out as comment lines.
 */
#include "bench/fresh_starts.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/statistics.h"
#include "bench/timed.h"

namespace bench {

using namespace std::chrono_literals;

void first_notes(Bench& bench, const std::string& part) {
  constexpr int STARTS = 10, NOTES = 10;
  // The detail of one start, printed for the first only. It reads notes[0], so the list must not
  // be empty; a first note that was not found shows as 0.0 ms.
  const auto report = [&](const std::vector<TimedNote>& notes, bool reference) {
    const NotesHeard heard = heard_of(notes, reference);
    const std::string what = part + (reference ? "reference's first ten" : "first ten");
    print_missing(bench, what.c_str(), heard);
    std::printf("# %s%s: heard %.1f ms median, %.1f ms the first; %zu gaps inserted%s%s\n", bench.prefix.c_str(),
                what.c_str(), percentile(heard.ms, 0.5), notes[0].found ? notes[0].heard_ms : 0.0, heard.inserted_gaps,
                heard.with_gaps.empty() ? "" : ", in notes", heard.with_gaps.c_str());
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
    // Read after start_afresh, so that the differences below leave out the opening of the output.
    const tone::Stats::Snapshot before = bench.stats();
    const std::uint64_t missed_before = bench.server->missed_cycles();
    std::vector<TimedNote> notes = play_timed(bench, NOTES, nullptr);
    hear_timed(bench, notes);
    if (start == 0) report(notes, false);
    const NotesHeard heard = heard_of(notes, false);
    if (heard.whole < heard.notes)  // what went wrong, and whose it was
      std::printf(
          "# %s%sstart %d: found but not whole:%s; with gaps:%s; not found:%s; %zu heard without their "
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
      // A dash holds the place of a start without a reference, so that both lists line up start by
      // start.
      ref_counts += " -";
    }
  }
  std::printf("# %s%sfirst ten notes whole in each of %d fresh starts: the program's%s; the reference's%s\n",
              bench.prefix.c_str(), part.c_str(), STARTS, counts.c_str(), ref_counts.c_str());
  bench.print(part + "first_notes_whole", static_cast<double>(whole));
  // Comparable with the program's sum only over all ten starts: with one missing it would be out
  // of 90 notes, not 100.
  if (ref_starts == STARTS) bench.print(part + "ref_first_notes_whole", static_cast<double>(ref_whole));
}

}  // namespace bench
