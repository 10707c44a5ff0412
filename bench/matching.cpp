#include "bench/matching.h"

#include <algorithm>
#include <cstdint>

#include "tests/support/heard.h"
#include "tone/core.h"

namespace bench {

namespace {

// How the note starting at `at` was heard, up to `limit` (where the next note starts): its
// samples with any run of inserted silence taken out and counted. Returns where its sample
// PROBE was heard (SIZE_MAX if it was not reached).
std::size_t hear_note(const std::vector<float>& capture, std::size_t at, std::size_t limit,
                      const std::vector<float>& expected, TimedNote& note) {
  std::size_t got = 0, probe = SIZE_MAX;
  bool same = true;
  for (std::size_t i = at; i < limit && got < expected.size();) {
    const std::size_t zeros = support::zeros_from(capture, i, limit);
    if (got > 0 && zeros >= support::INSERTED_SILENCE) {
      if (i + zeros == limit) break;  // the silence after the note
      ++note.inserted_gaps;
      i += zeros;
      continue;
    }
    if (got == PROBE) probe = i;
    same = same && capture[i] == expected[got];
    ++got, ++i;
  }
  note.whole = same && got == expected.size() && note.inserted_gaps == 0;
  return probe;
}

// The note of that kind whose key came last at or before `played`; nullptr if none did.
TimedNote* answered(std::vector<TimedNote>& notes, bool reference, std::int64_t played) {
  TimedNote* match = nullptr;
  for (TimedNote& note : notes)
    if (note.reference == reference && note.key_ns <= played) match = &note;
  return match;
}

}  // namespace

std::vector<float> note_samples(double volume) {
  const std::vector<double> exact = tone::make_samples(TIMED_FREQ, volume);
  return {exact.begin(), exact.end()};
}

void find_timed(const std::vector<float>& capture, const std::vector<float>& program,
                const std::vector<float>& reference, const PlayedAt& played_ns, std::vector<TimedNote>& notes) {
  std::vector<std::size_t> starts, probes;  // probes: where the notes found by their start have PROBE
  // A start's own first sample is 0 as well: it and the silence before it are zeros.
  constexpr std::size_t ZEROS = support::INSERTED_SILENCE + 1;
  for (std::size_t i = ZEROS; i < capture.size(); ++i)
    if ((capture[i] == program[1] || capture[i] == reference[1]) && support::zeros_from(capture, i - ZEROS, i) == ZEROS)
      starts.push_back(i - 1);
  for (std::size_t s = 0; s < starts.size(); ++s) {
    const bool is_reference = capture[starts[s] + 1] == reference[1];
    const std::int64_t played = played_ns(starts[s]);
    TimedNote* match = answered(notes, is_reference, played);
    if (!match || match->found) continue;
    match->found = true;
    match->heard_ms = static_cast<double>(played - match->key_ns) / 1e6;
    probes.push_back(hear_note(capture, starts[s], s + 1 < starts.size() ? starts[s + 1] : capture.size(),
                               is_reference ? reference : program, *match));
  }
  const auto at = [&](std::size_t i, const std::vector<float>& samples) {
    return std::equal(samples.begin() + PROBE, samples.begin() + PROBE + 4, capture.begin() + i);
  };
  for (std::size_t i = PROBE; i + 4 <= capture.size(); ++i) {
    const bool is_program = at(i, program), is_reference = !is_program && at(i, reference);
    if (!is_program && !is_reference) continue;
    if (std::find(probes.begin(), probes.end(), i) != probes.end()) continue;  // a note found by its start
    TimedNote* match = answered(notes, is_reference, played_ns(i - PROBE));
    if (!match || match->found || match->headless) continue;
    match->headless = true;
    match->inserted_gaps = 1;
  }
}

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
    if (!note.whole) heard.not_whole += ' ' + std::to_string(heard.notes);
  }
  return heard;
}

}  // namespace bench
