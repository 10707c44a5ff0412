// Finding the benchmark's timed notes in a server's capture, on captures built by hand: where a
// note starts, which key it answers, and what the server did to it.
#include "bench/matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "tone/core.h"
#include "tone/resampler.h"

namespace {

constexpr double PROGRAM_VOLUME = 0.4;  // the window's default
const std::vector<float> PROGRAM = bench::note_samples(PROGRAM_VOLUME);
const std::vector<float> REFERENCE = bench::note_samples(bench::REFERENCE_VOLUME);

// The server played capture sample 0 at 1 s, the rest at the nominal rate.
constexpr std::int64_t START_NS = 1'000'000'000;
std::int64_t played_at(std::size_t index) {
  return START_NS + static_cast<std::int64_t>(index) * 1'000'000'000 / tone::SAMPLE_RATE;
}
std::int64_t ms(double milliseconds) { return static_cast<std::int64_t>(milliseconds * 1e6); }

// A capture written by hand: silence and notes.
struct Capture {
  std::vector<float> samples;
  void silence(std::size_t count) { samples.insert(samples.end(), count, 0.0f); }
  std::size_t note(const std::vector<float>& note) {  // returns where it starts
    const std::size_t at = samples.size();
    samples.insert(samples.end(), note.begin(), note.end());
    return at;
  }
};

bench::TimedNote key(std::int64_t at_ns, bool reference = false) {
  bench::TimedNote note;
  note.reference = reference;
  note.key_ns = at_ns;
  return note;
}

std::vector<bench::TimedNote> find(const Capture& capture, std::vector<bench::TimedNote> notes) {
  bench::find_timed(capture.samples, PROGRAM, REFERENCE, played_at, notes);
  return notes;
}

TEST(Matching, FindsANoteAndTimesItFromItsKeyToItsFirstSample) {
  Capture capture;
  capture.silence(1000);
  const std::size_t at = capture.note(PROGRAM);
  capture.silence(1000);
  const auto notes = find(capture, {key(played_at(at) - ms(12.5))});
  EXPECT_TRUE(notes[0].found);
  EXPECT_FALSE(notes[0].headless);
  EXPECT_DOUBLE_EQ(notes[0].heard_ms, 12.5);
  EXPECT_TRUE(notes[0].whole);
  EXPECT_EQ(notes[0].inserted_gaps, 0u);
}

// What a server can do to a note, and what the search makes of it.
struct Damage {
  const char* what;
  std::function<void(std::vector<float>&)> apply;
  bool found, headless;
  std::size_t gaps;
  bool whole;
};

void insert_zeros(std::vector<float>& note, std::size_t at, std::size_t count) {
  note.insert(note.begin() + static_cast<std::ptrdiff_t>(at), count, 0.0f);
}

// Each of `cases` done to `note`, played in silence 10 ms after its key: what `find` made of it,
// and the time it found, to `tolerance`.
template <typename Find>
void expect_found_as(const std::vector<Damage>& cases, const std::vector<float>& note, Find find,
                     std::int64_t (*played_at)(std::size_t), double tolerance) {
  for (const Damage& damage : cases) {
    SCOPED_TRACE(damage.what);
    std::vector<float> played = note;
    damage.apply(played);
    Capture capture;
    capture.silence(2000);
    const std::size_t at = capture.note(played);
    capture.silence(2000);
    const auto notes = find(capture, {key(played_at(at) - ms(10))});
    EXPECT_EQ(notes[0].found, damage.found);
    EXPECT_EQ(notes[0].headless, damage.headless);
    EXPECT_EQ(notes[0].inserted_gaps, damage.gaps);
    EXPECT_EQ(notes[0].whole, damage.whole);
    if (damage.found) {
      EXPECT_NEAR(notes[0].heard_ms, 10, tolerance);
    }
  }
}

TEST(Matching, WhatTheServerDidToANote) {
  const std::vector<Damage> cases = {
      {"nothing", [](std::vector<float>&) {}, true, false, 0, true},
      {"32 zeros inserted inside", [](auto& n) { insert_zeros(n, 10000, 32); }, true, false, 1, false},
      {"a long silence inserted inside", [](auto& n) { insert_zeros(n, 10000, 4000); }, true, false, 1, false},
      {"two silences inserted",
       [](auto& n) {
         insert_zeros(n, 5000, 64);
         insert_zeros(n, 15000, 128);
       },
       true, false, 2, false},
      // Fewer zeros than a gap are samples of the note, and wrong ones.
      {"31 zeros inserted inside", [](auto& n) { insert_zeros(n, 10000, 31); }, true, false, 0, false},
      {"one sample changed", [](auto& n) { n[12345] += 0.001f; }, true, false, 0, false},
      {"its end cut off", [](auto& n) { n.resize(n.size() - 300); }, true, false, 0, false},
      // PipeWire's dropped quantum at the start: nowhere to time it from.
      {"its beginning replaced by silence", [](auto& n) { std::fill(n.begin(), n.begin() + 1024, 0.0f); }, false, true,
       1, false},
  };
  expect_found_as(cases, PROGRAM, find, played_at, 0);
}

// The program's notes and the reference's take turns; each start is told by its second sample
// and belongs to the last key of its kind before it was played, whatever came between.
TEST(Matching, TellsTheProgramsNotesFromTheReferencesAndMatchesEachToItsKey) {
  Capture capture;
  capture.silence(3000);
  const std::size_t p1 = capture.note(PROGRAM);
  capture.silence(4000);
  const std::size_t r1 = capture.note(REFERENCE);
  capture.silence(4000);
  const std::size_t p2 = capture.note(PROGRAM);
  capture.silence(4000);
  const std::size_t r2 = capture.note(REFERENCE);
  capture.silence(4000);
  const auto notes = find(capture, {key(played_at(p1) - ms(11)), key(played_at(r1) - ms(21), true),
                                    key(played_at(p2) - ms(12)), key(played_at(r2) - ms(22), true)});
  const double expected[] = {11, 21, 12, 22};
  for (std::size_t i = 0; i < notes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(notes[i].found);
    EXPECT_TRUE(notes[i].whole);  // against its own kind's samples
    EXPECT_DOUBLE_EQ(notes[i].heard_ms, expected[i]);
  }
}

TEST(Matching, ANoteBelongsToTheLatestKeyOfItsKindBeforeItWasPlayed) {
  Capture capture;
  capture.silence(3000);
  const std::size_t at = capture.note(PROGRAM);
  capture.silence(3000);
  // Two program keys before the one note that came (the first one's never did), a reference key
  // between the second and the note, and a program key after it.
  const std::int64_t played = played_at(at);
  const auto notes =
      find(capture, {key(played - ms(300)), key(played - ms(15)), key(played - ms(5), true), key(played + ms(1))});
  EXPECT_FALSE(notes[0].found);
  EXPECT_TRUE(notes[1].found);
  EXPECT_DOUBLE_EQ(notes[1].heard_ms, 15);
  EXPECT_FALSE(notes[2].found);
  EXPECT_FALSE(notes[3].found);
}

TEST(Matching, TheNotesOfOneKindAsHeard) {
  Capture capture;
  capture.silence(3000);
  const std::size_t p1 = capture.note(PROGRAM);
  capture.silence(4000);
  // Heard without its beginning right after one of its kind, as the program's notes come.
  std::vector<float> headless = PROGRAM;
  std::fill(headless.begin(), headless.begin() + 512, 0.0f);
  const std::size_t p3 = capture.note(headless);
  capture.silence(4000);
  std::vector<float> gapped = PROGRAM;
  insert_zeros(gapped, 9000, 100);
  const std::size_t p4 = capture.note(gapped);
  capture.silence(4000);
  const std::size_t r1 = capture.note(REFERENCE);
  capture.silence(4000);
  // The second program note was never played.
  const auto notes =
      find(capture, {key(played_at(p1) - ms(10)), key(played_at(p1) + ms(100)), key(played_at(p3) - ms(10)),
                     key(played_at(p4) - ms(14)), key(played_at(r1) - ms(20), true)});
  const bench::NotesHeard program = bench::heard_of(notes, false);
  EXPECT_EQ(program.notes, 4u);
  EXPECT_EQ(program.ms, (std::vector<double>{10, 14}));  // the headless note is not timed
  EXPECT_EQ(program.whole, 1u);
  EXPECT_EQ(program.headless, 1u);
  EXPECT_EQ(program.inserted_gaps, 2u);
  EXPECT_EQ(program.missing, " 2");  // neither found nor headless
  EXPECT_EQ(program.with_gaps, " 3 4");
  EXPECT_EQ(program.not_whole, " 4");  // found by its start; the headless one was not
  const bench::NotesHeard reference = bench::heard_of(notes, true);
  EXPECT_EQ(reference.notes, 1u);
  EXPECT_EQ(reference.ms, (std::vector<double>{20}));
  EXPECT_EQ(reference.whole, 1u);
  EXPECT_EQ(reference.missing, "");
}

TEST(Matching, NothingPlayedIsEveryNoteMissing) {
  Capture capture;
  capture.silence(30000);
  const auto notes = find(capture, {key(START_NS), key(START_NS + ms(600), true), key(START_NS + ms(1200))});
  EXPECT_EQ(bench::heard_of(notes, false).missing, " 1 2");
  EXPECT_EQ(bench::heard_of(notes, true).missing, " 1");
  EXPECT_TRUE(bench::heard_of(notes, false).ms.empty());
}

// Notes converted on their way to a capture at 48000 Hz: the program's by the output's own
// converter, the reference's played at that rate.
constexpr int GRAPH_RATE = 48000;
const bench::Converted AT_48000{GRAPH_RATE, PROGRAM_VOLUME, bench::REFERENCE_VOLUME};

std::int64_t played_at_48000(std::size_t index) {
  return START_NS + static_cast<std::int64_t>(index) * 1'000'000'000 / GRAPH_RATE;
}

std::vector<bench::TimedNote> find_converted(const Capture& capture, std::vector<bench::TimedNote> notes) {
  bench::find_converted(capture.samples, AT_48000, played_at_48000, notes);
  return notes;
}

// What the output's converter makes of `input` at the notes' rate: `frames` frames at 48000.
std::vector<float> converted(const std::vector<float>& input, std::size_t frames) {
  struct Feed {
    const std::vector<float>& input;
    std::size_t at = 0;
  } feed{input};
  tone::Resampler resampler(GRAPH_RATE);
  std::vector<float> out(frames);
  resampler.render(
      out.data(), frames,
      [](float* in, std::size_t count, void* context) {
        auto& self = *static_cast<Feed*>(context);
        for (std::size_t i = 0; i < count; ++i, ++self.at)
          in[i] = self.at < self.input.size() ? self.input[self.at] : 0;
      },
      &feed);
  return out;
}

TEST(Converted, TheOutputsConvertedNoteIsWholeAndTimedFromWhereItsSineBegan) {
  Capture input;
  input.silence(4410);  // 0.1 s
  input.note(PROGRAM);
  input.silence(4410);
  Capture capture;
  capture.samples = converted(input.samples, static_cast<std::size_t>(GRAPH_RATE * 0.7));
  const auto notes = find_converted(capture, {key(START_NS + ms(100) - ms(10))});
  EXPECT_TRUE(notes[0].found);
  EXPECT_TRUE(notes[0].whole);
  EXPECT_EQ(notes[0].inserted_gaps, 0u);
  // Where its sine began, though the filter rang before it and the samples are not the note's.
  // (The converter takes its input ahead of what it gives out: in a running stream a note comes
  // that much later; here its input was all there from the start.)
  EXPECT_NEAR(notes[0].heard_ms, 10, 0.01);
}

// A sine of `frames` frames at 48000 Hz.
std::vector<float> sine(double freq, double volume, std::size_t frames) {
  std::vector<float> samples(frames);
  for (std::size_t k = 0; k < frames; ++k)
    samples[k] =
        static_cast<float>(volume * std::sin(2 * std::numbers::pi * freq * static_cast<double>(k) / GRAPH_RATE));
  return samples;
}

TEST(Converted, WhatTheServerDidToANote) {
  const std::size_t frames = GRAPH_RATE / 2;
  const std::vector<Damage> cases = {
      {"nothing", [](std::vector<float>&) {}, true, false, 0, true},
      {"32 zeros inserted inside", [](auto& n) { insert_zeros(n, 10000, 32); }, true, false, 1, false},
      {"two silences inserted",
       [](auto& n) {
         insert_zeros(n, 5000, 64);
         insert_zeros(n, 15000, 2000);
       },
       true, false, 2, false},
      // It sets in mid-wave: not a sine's start.
      {"its beginning replaced by silence", [](auto& n) { std::fill(n.begin(), n.begin() + 1024, 0.0f); }, false, true,
       1, false},
      {"a quantum of its end cut off", [](auto& n) { n.resize(n.size() - 128); }, true, false, 0, false},
      {"another pitch", [&](auto& n) { n = sine(441, PROGRAM_VOLUME, frames); }, true, false, 0, false},
      {"a level 2 % low", [&](auto& n) { n = sine(bench::TIMED_FREQ, PROGRAM_VOLUME * 0.98, frames); }, true, false, 0,
       false},
  };
  expect_found_as(cases, bench::note_samples(PROGRAM_VOLUME, GRAPH_RATE), find_converted, played_at_48000, 0.01);
}

// The program's notes and the reference's take turns; their levels tell them apart.
TEST(Converted, TellsTheProgramsNotesFromTheReferencesByTheirLevel) {
  Capture capture;
  capture.silence(3000);
  const std::size_t p1 = capture.note(bench::note_samples(PROGRAM_VOLUME, GRAPH_RATE));
  capture.silence(5000);
  const std::size_t r1 = capture.note(bench::note_samples(bench::REFERENCE_VOLUME, GRAPH_RATE));
  capture.silence(5000);
  const std::size_t p2 = capture.note(bench::note_samples(PROGRAM_VOLUME, GRAPH_RATE));
  capture.silence(5000);
  const auto notes = find_converted(
      capture,
      {key(played_at_48000(p1) - ms(11)), key(played_at_48000(r1) - ms(21), true), key(played_at_48000(p2) - ms(12))});
  const double expected[] = {11, 21, 12};
  for (std::size_t i = 0; i < notes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(notes[i].found);
    EXPECT_TRUE(notes[i].whole);
    EXPECT_NEAR(notes[i].heard_ms, expected[i], 0.01);
  }
}

}  // namespace
