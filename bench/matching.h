// Finding the timed notes in what a sound server played: where each starts, which key it answers,
// how long after that key it was heard, and whether it was heard whole. Pure functions over a
// capture, so that they are tested without a server, a window or an audio library.
//
// The timed notes are A4 (TIMED_FREQ): the program's at the window's volume, the reference's at
// REFERENCE_VOLUME, so that their second samples tell them apart (their first is 0 in both), or
// their levels where they were converted on their way. Each lasts 0.5 s and they come at least
// 0.6 s apart, so that each starts after silence as long as an inserted one
// (support::INSERTED_SILENCE, tests/support/heard.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tone/core.h"

namespace bench {

inline constexpr double TIMED_FREQ = 440.0;
inline constexpr double REFERENCE_VOLUME = 0.3;
// Where a note whose start is missing is looked for: 0.1 s in, past any quantum a server drops.
inline constexpr std::size_t PROBE = 4410;

// The timed note at `volume`, as an output at `rate` writes it: float32 (at the notes' own rate,
// the program's samples exactly).
std::vector<float> note_samples(double volume, int rate = tone::SAMPLE_RATE);

// One timed note: when it was asked for, and what the server's output made of it.
struct TimedNote {
  bool reference = false;
  std::int64_t key_ns = 0;       // its key press, or when the reference was asked for it
  std::int64_t callback_ns = 0;  // the reference's: when its callback started it; 0 if unknown
  bool found = false;            // its start was found in the capture
  bool headless = false;         // only found after its start, which the server left out
  double heard_ms = 0;           // key to its first sample played; set if found
  std::size_t inserted_gaps = 0;
  bool whole = false;  // every sample as computed, no silence inserted
};

// When capture sample `index` was played, on the steady clock (ns).
using PlayedAt = std::function<std::int64_t(std::size_t index)>;

// Marks each of `notes` (in the order they were asked for) found, headless or neither, from the
// `capture` of what the server played since before the first of them. A start is a silence as
// long as an inserted one, a 0 and the second sample of `program` or `reference`; it belongs to
// the note of its kind whose key came last before it was played. The note is then heard up to
// the next start: a run of inserted silence inside it is one inserted gap, and it is whole only
// if every sample is as expected. A note whose beginning the server replaced by silence (PipeWire drops a late
// quantum) has no start: it is found by its samples at PROBE, counted with one gap, not timed.
// REQUIRES: program[1] != reference[1], both at least PROBE + 4 samples long.
void find_timed(const std::vector<float>& capture, const std::vector<float>& program,
                const std::vector<float>& reference, const PlayedAt& played_ns, std::vector<TimedNote>& notes);

// What find_converted knows of notes converted on their way to a capture at `rate`.
struct Converted {
  int rate;
  double program_volume, reference_volume;
};

// As find_timed, for notes that were converted on their way (the program's mix to a graph that
// runs at another rate): not the same samples, but the same half second of the same sine. A note
// starts with a sound after a silence as long as an inserted one; the sounds that begin within
// 50 ms of its length after it are its own, each after an inserted gap. Its level tells whose it
// is (the nearer volume), and it is timed from where its sine began: where it first reaches a
// quarter of its volume, less the time a sine takes to get there. One that does not rise from
// silence as a sine does began mid-wave (the server left its start out): headless, counted with
// one gap, not timed. A note is whole if it has no gap and keeps its length (within a
// millisecond: the converter's filter rings at either end), its pitch and its level.
void find_converted(const std::vector<float>& capture, const Converted& how, const PlayedAt& played_ns,
                    std::vector<TimedNote>& notes);

// The notes of one kind (the reference's or the program's), as heard.
struct NotesHeard {
  std::vector<double> ms;  // key to sound of each note found, in order
  std::size_t notes = 0, inserted_gaps = 0, whole = 0, headless = 0;
  std::string missing;    // the numbers of the notes neither found nor headless, from 1: " 2 5"
  std::string with_gaps;  // the numbers of the notes that met a gap, from 1
  std::string not_whole;  // the numbers of the notes found but not whole, from 1
};
NotesHeard heard_of(const std::vector<TimedNote>& notes, bool reference);

}  // namespace bench
