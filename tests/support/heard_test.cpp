// The test helper that takes a server's inserted silence out of a capture.
#include <gtest/gtest.h>

#include "tests/support/heard.h"

namespace {

std::vector<float> with_zeros(std::vector<float> a, std::size_t zeros, const std::vector<float>& b) {
  a.insert(a.end(), zeros, 0.0f);
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Heard, TakesOutInsertedSilenceAndKeepsEverySample) {
  const auto capture = with_zeros(with_zeros({}, 100, {0.5f, 0.25f}), 1020, {-0.5f, 0.75f});
  // The 500 zeros at the end are trimmed before gaps are counted, so only the 1020 in the middle
  // make one; begin is 99, the last of the 100 leading zeros.
  const support::Heard h = support::heard(with_zeros(capture, 500, {}));
  EXPECT_EQ(h.begin, 99u);
  EXPECT_EQ(h.samples, (std::vector<float>{0.0f, 0.5f, 0.25f, -0.5f, 0.75f}));
  EXPECT_EQ(h.inserted_gaps, 1u);
}

TEST(Heard, ShortRunsOfZerosAreTheNotesOwn) {
  const support::Heard h = support::heard(with_zeros({0.5f}, 31, {0.5f}));
  // 31 zeros are one short of the 32 that count as inserted, so all stay: 1 + 31 + 1 = 33.
  EXPECT_EQ(h.samples.size(), 33u);
  EXPECT_EQ(h.inserted_gaps, 0u);
}

TEST(Heard, OnlyACaptureThatEndsInSoundIsCutShort) {
  EXPECT_TRUE(support::heard(with_zeros({0.5f}, 40, {0.25f})).cut_short);
  // One zero after the last sound is enough to show that it ended.
  EXPECT_FALSE(support::heard(with_zeros({0.5f, 0.25f}, 1, {})).cut_short);
}

TEST(Heard, SilenceIsNothingHeard) {
  EXPECT_TRUE(support::heard(std::vector<float>(1000, 0.0f)).samples.empty());
  EXPECT_TRUE(support::heard({}).samples.empty());
}

}  // namespace
