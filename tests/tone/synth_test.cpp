#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tone/core.h"

namespace {

TEST(Synth, HalfASecondOnAGridOf44100PerSecondFromPhaseZero) {
  // At a quarter of the sample rate every sample lands on a known point of the sine: 0, 1, 0,
  // -1, ... So sample k belongs to t = k / 44100 exactly: one step short of half a second at
  // the end, not stretched to end on it.
  const auto samples = tone::make_samples(44100.0 / 4, 0.5);
  ASSERT_EQ(samples.size(), 22050u);
  const double cycle[] = {0.0, 0.5, 0.0, -0.5};
  for (std::size_t k : {0u, 1u, 2u, 3u, 11025u, 22046u, 22047u, 22048u, 22049u})
    EXPECT_NEAR(samples[k], cycle[k % 4], 1e-9) << "sample " << k;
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
