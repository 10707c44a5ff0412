// The benchmark's figures of its measurements.
#include "bench/statistics.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Nearest rank returns one of the values and never interpolates: 0.99 of five values is rank 4.95,
// rounded up to the fifth, 5. No values give 0.
TEST(Statistics, PercentileIsTheNearestRankOfTheSortedValues) {
  const std::vector<double> values{5, 1, 4, 2, 3};
  EXPECT_EQ(bench::percentile(values, 0), 1);
  EXPECT_EQ(bench::percentile(values, 0.5), 3);
  EXPECT_EQ(bench::percentile(values, 0.99), 5);
  EXPECT_EQ(bench::percentile({}, 0.5), 0);
  EXPECT_EQ(bench::spread(values), 4);
}

TEST(Statistics, TheP99DifferenceSpreadSaysWhetherADifferenceIsChance) {
  std::vector<double> reference, same, slower;
  for (int i = 0; i < 100; ++i) {
    reference.push_back(10 + (i * 37) % 10 / 2.0);  // 10 to 14.5 ms, unsorted
    // Both 37 and 53 are coprime to 10, so `same` holds exactly the reference's values in another
    // order, a true difference of 0; `slower` lies 10 ms above.
    same.push_back(10 + (i * 53) % 10 / 2.0);
    slower.push_back(20 + (i * 53) % 10 / 2.0);
  }
  const auto [low, high] = bench::p99_difference_spread(same, reference);
  EXPECT_LE(low, 0);
  EXPECT_GE(high, 0);
  const auto [slower_low, slower_high] = bench::p99_difference_spread(slower, reference);
  EXPECT_GT(slower_low, 5);
  EXPECT_LT(slower_high, 15);
  EXPECT_EQ(bench::p99_difference_spread({}, reference), (std::pair<double, double>{0, 0}));
}

}  // namespace
