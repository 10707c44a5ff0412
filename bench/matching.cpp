#include "bench/matching.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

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

// A stretch of sound in a capture, between silences as long as an inserted one.
struct Sound {
  std::size_t begin, end;  // its first sample, and after its last
  bool after_silence;      // false for a sound the capture came in on
};

std::vector<Sound> sounds_in(const std::vector<float>& capture) {
  std::vector<Sound> sounds;
  std::size_t zeros = 0;  // in a row, before the sample looked at
  bool open = false;
  for (std::size_t i = 0; i < capture.size(); ++i) {
    if (capture[i] == 0.0f) {
      if (++zeros == support::INSERTED_SILENCE && open) open = false;
      continue;
    }
    if (!open) {
      sounds.push_back({i, i, zeros >= support::INSERTED_SILENCE});
      open = true;
    }
    sounds.back().end = i + 1;
    zeros = 0;
  }
  return sounds;
}

// The first sample of [from, to) whose size reaches `level`; `to` if none does.
std::size_t reaching(const std::vector<float>& capture, std::size_t from, std::size_t to, double level) {
  while (from < to && std::abs(capture[from]) < level) ++from;
  return from;
}

// The pitch of [from, to) of a sine, from its rising zero crossings; 0 if it has fewer than two.
double pitch_of(const std::vector<float>& capture, std::size_t from, std::size_t to, int rate) {
  std::size_t first = 0, last = 0, rises = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (capture[i - 1] >= 0.0f || capture[i] < 0.0f) continue;
    if (rises++ == 0) first = i;
    last = i;
  }
  return rises < 2 ? 0.0 : static_cast<double>(rises - 1) * rate / static_cast<double>(last - first);
}

}  // namespace

std::vector<float> note_samples(double volume, int rate) {
  if (rate == tone::SAMPLE_RATE) {
    const std::vector<double> exact = tone::make_samples(TIMED_FREQ, volume);
    return {exact.begin(), exact.end()};
  }
  std::vector<float> samples(static_cast<std::size_t>(rate * tone::DURATION));
  for (std::size_t k = 0; k < samples.size(); ++k)
    samples[k] =
        static_cast<float>(volume * std::sin(2 * std::numbers::pi * TIMED_FREQ * static_cast<double>(k) / rate));
  return samples;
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

void find_converted(const std::vector<float>& capture, const Converted& how, const PlayedAt& played_ns,
                    std::vector<TimedNote>& notes) {
  const double per_ms = how.rate / 1000.0;  // samples
  const auto length = static_cast<std::size_t>(how.rate * tone::DURATION);
  const double omega = 2 * std::numbers::pi * TIMED_FREQ / how.rate;  // radians a sample
  // A sine from silence takes this long from a twentieth of its volume to a quarter; a wave
  // that sets in at once does so within a sample or two, as fast as the converter lets it.
  constexpr double LOW = 0.05, ONSET = 0.25;
  const double rise = (std::asin(ONSET) - std::asin(LOW)) / omega;
  const std::vector<Sound> sounds = sounds_in(capture);
  for (std::size_t s = 0; s < sounds.size();) {
    const Sound first = sounds[s];
    std::size_t last = s;
    while (last + 1 < sounds.size() && sounds[last + 1].begin < first.begin + length + 50 * per_ms) ++last;
    const std::size_t gaps = last - s;
    s = last + 1;
    if (!first.after_silence) continue;
    // Its level between 10 and 20 ms in, where the filter's ringing is over: whose note it is.
    const auto in = [&](double ms) { return std::min(first.end, first.begin + static_cast<std::size_t>(ms * per_ms)); };
    double level = 0;
    for (std::size_t i = in(10); i < in(20); ++i) level = std::max(level, static_cast<double>(std::abs(capture[i])));
    const bool is_reference = std::abs(level - how.reference_volume) < std::abs(level - how.program_volume);
    const double volume = is_reference ? how.reference_volume : how.program_volume;
    const std::size_t low = reaching(capture, first.begin, first.end, LOW * volume),
                      onset = reaching(capture, low, first.end, ONSET * volume);
    const bool from_silence =
        onset < first.end && onset > 0 && capture[onset] > 0.0f && static_cast<double>(onset - low) >= rise / 2;
    if (!from_silence) {
      TimedNote* match = answered(notes, is_reference, played_ns(first.begin));
      if (!match || match->found || match->headless) continue;
      match->headless = true;
      match->inserted_gaps = 1 + gaps;
      continue;
    }
    // Where it crossed a quarter of its volume, between two samples, less a sine's way there.
    const double before = capture[onset - 1], after = capture[onset];
    const double crossed = static_cast<double>(onset) - 1 + (ONSET * volume - before) / (after - before);
    const double began = crossed - std::asin(ONSET) / omega;
    const std::int64_t played =
        played_ns(onset) - static_cast<std::int64_t>((static_cast<double>(onset) - began) * 1e9 / how.rate);
    TimedNote* match = answered(notes, is_reference, played);
    if (!match || match->found) continue;
    match->found = true;
    match->heard_ms = static_cast<double>(played - match->key_ns) / 1e6;
    match->inserted_gaps = gaps;
    // Its middle, 10 ms off either end, where the filter's ringing is over: its pitch and level.
    const std::size_t heard = first.end - first.begin, edge = static_cast<std::size_t>(10 * per_ms);
    if (gaps > 0 || std::abs(static_cast<double>(heard) - static_cast<double>(length)) > per_ms) continue;
    double peak = 0;
    for (std::size_t i = first.begin + edge; i + edge < first.end; ++i)
      peak = std::max(peak, static_cast<double>(std::abs(capture[i])));
    match->whole =
        std::abs(pitch_of(capture, first.begin + edge, first.end - edge, how.rate) - TIMED_FREQ) <= TIMED_FREQ * 1e-3 &&
        std::abs(peak - volume) <= volume * 0.01;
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
