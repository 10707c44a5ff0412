#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tone/tone.h"

namespace {

TEST(Synth, BufferIsHalfASecondStartingAtZero) {
  const auto samples = tone::make_samples(440.0, 0.4);
  ASSERT_EQ(samples.size(), 22050u);
  EXPECT_EQ(samples[0], 0.0);
  // The last sample belongs to t = 22049 / 44100: one step short of half a second.
  EXPECT_DOUBLE_EQ(samples.back(), 0.4 * std::sin(2 * M_PI * 440.0 * 22049.0 / 44100.0));
  EXPECT_DOUBLE_EQ(samples[1], 0.4 * std::sin(2 * M_PI * 440.0 / 44100.0));
}

struct PeakCase {
  double freq, volume;
};

class Peak : public ::testing::TestWithParam<PeakCase> {};

TEST_P(Peak, PeakIsTheVolume) {
  const auto [freq, volume] = GetParam();
  const auto samples = tone::make_samples(freq, volume);
  const double peak = std::abs(
      *std::max_element(samples.begin(), samples.end(), [](double a, double b) { return std::abs(a) < std::abs(b); }));
  EXPECT_LE(peak, volume);
  EXPECT_NEAR(peak, volume, volume * 1e-3) << "to within the sine's sampling";
}

INSTANTIATE_TEST_SUITE_P(Synth, Peak,
                         ::testing::Values(PeakCase{440.0, 1.0}, PeakCase{130.8128, 0.4}, PeakCase{1046.5023, 0.73},
                                           PeakCase{261.6256, 0.01}));

TEST(Synth, VolumeZeroIsSilentButFullLength) {
  const auto samples = tone::make_samples(440.0, 0.0);
  EXPECT_EQ(samples.size(), 22050u);
  EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](double s) { return s == 0.0; }));
}

TEST(Synth, APeriodOfA4IsAbout100Samples) {
  const auto samples = tone::make_samples(440.0, 1.0);
  std::vector<std::size_t> upward;
  for (std::size_t i = 1; i < samples.size(); ++i)
    if (samples[i - 1] < 0 && samples[i] >= 0) upward.push_back(i);
  ASSERT_GT(upward.size(), 200u);
  const double period = double(upward.back() - upward.front()) / double(upward.size() - 1);
  EXPECT_NEAR(period, 44100.0 / 440.0, 0.05);
}

}  // namespace
