#include "tone/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tone/core.h"

namespace {

// The input side: one note from the first frame asked for, silence after it.
struct Note {
  std::vector<double> samples;
  std::size_t pulled = 0;

  static void source(float* in, std::size_t frames, void* context) {
    auto& note = *static_cast<Note*>(context);
    for (std::size_t i = 0; i < frames; ++i, ++note.pulled)
      in[i] = note.pulled < note.samples.size() ? static_cast<float>(note.samples[note.pulled]) : 0.0f;
  }
};

struct Case {
  double rate;
  double freq;
  std::size_t buffer;  // output frames per render, as a graph's quantum
};

class Converted : public ::testing::TestWithParam<Case> {};

// What a listener would check: the note comes out within a millisecond, as long as it went in,
// at its pitch and level, with no hole in it.
TEST_P(Converted, KeepsTheNotesLengthPitchAndLevel) {
  const auto [rate, freq, buffer] = GetParam();
  const double volume = 0.4;
  Note note{tone::make_samples(freq, volume)};
  tone::Resampler resampler(rate);
  std::vector<float> out(static_cast<std::size_t>(rate));  // a second
  for (std::size_t at = 0; at < out.size(); at += buffer)
    resampler.render(out.data() + at, std::min(buffer, out.size() - at), &Note::source, &note);

  const auto loud = [](float s) { return std::abs(s) > 1e-3f; };
  const auto first = static_cast<std::size_t>(std::find_if(out.begin(), out.end(), loud) - out.begin());
  const auto last =
      out.size() - 1 - static_cast<std::size_t>(std::find_if(out.rbegin(), out.rend(), loud) - out.rbegin());
  ASSERT_LT(first, out.size());
  EXPECT_LT(first / rate, 1e-3) << "the converter's delay";
  EXPECT_NEAR((last - first + 1) / rate, tone::DURATION, 1e-3);

  // Pitch from the zero crossings, level from the peak, both away from the note's edges.
  const std::size_t from = first + static_cast<std::size_t>(0.01 * rate),
                    to = last - static_cast<std::size_t>(0.01 * rate);
  std::size_t crossings = 0, first_crossing = 0, last_crossing = 0;
  float peak = 0;
  for (std::size_t i = from; i < to; ++i) {
    peak = std::max(peak, std::abs(out[i]));
    if ((out[i] < 0) != (out[i + 1] < 0)) {
      if (crossings++ == 0) first_crossing = i;
      last_crossing = i;
    }
  }
  const double measured = (crossings - 1) / 2.0 / ((last_crossing - first_crossing) / rate);
  EXPECT_NEAR(measured / freq, 1.0, 1e-3);
  EXPECT_NEAR(peak, volume, 0.01 * volume);

  // No hole: no run of near silence longer than a sine's own crossing of zero takes (it stays
  // within 5 % of its peak for 0.1 radians).
  std::size_t quiet_run = 0, longest = 0;
  for (std::size_t i = from; i < to; ++i) {
    quiet_run = std::abs(out[i]) < 0.05f * volume ? quiet_run + 1 : 0;
    longest = std::max(longest, quiet_run);
  }
  EXPECT_LE(longest, rate / freq * 0.1 / (2 * M_PI) + 1);
}

// C3 and C6 (the lowest and highest notes), at the rates graphs run at, in quanta of a graph and
// in an odd one.
INSTANTIATE_TEST_SUITE_P(Rates, Converted,
                         ::testing::Values(Case{48000, 130.81, 128}, Case{48000, 1046.50, 128},
                                           Case{48000, 1046.50, 139}, Case{96000, 1046.50, 256},
                                           Case{32000, 130.81, 64}));

// The converter asks for no more input than it needs: a note queued now is taken in by the next
// buffer, not held behind input asked for long before.
TEST(Resampler, AsksForLittleMoreInputThanItGivesOut) {
  Note note{std::vector<double>(tone::NOTE_FRAMES, 0.0)};
  tone::Resampler resampler(48000);
  std::vector<float> out(128);
  std::size_t given = 0;
  for (int i = 0; i < 100; ++i) {
    resampler.render(out.data(), out.size(), &Note::source, &note);
    given += out.size();
    const double owed = given * tone::SAMPLE_RATE / 48000.0;
    EXPECT_LT(note.pulled - owed, 0.002 * tone::SAMPLE_RATE) << "after " << given << " frames";
  }
}

}  // namespace
