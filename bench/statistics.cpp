/*
 * Picks values by rank from unsorted samples, and builds on that a bootstrap interval for the gap
 * between two p99s.
 */
#include "bench/statistics.h"

#include <algorithm>
#include <cstddef>
#include <random>

namespace bench {

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Adding 0.5 before the cast rounds to the nearest index: for 100 values and p = 0.99, 98.01
  // gives 98, the second largest.
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

double spread(const std::vector<double>& values) {
  if (values.empty()) return 0;
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return *high - *low;
}

std::pair<double, double> p99_difference_spread(const std::vector<double>& program,
                                                const std::vector<double>& reference) {
  if (program.empty() || reference.empty()) return {0, 0};
  std::mt19937 random{99};  // its own: the notes' timing keeps its sequence
  const auto resample = [&](const std::vector<double>& values) {
    std::vector<double> drawn(values.size());
    // Both bounds are inclusive; the empty check above keeps size() - 1 from wrapping.
    std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
    for (double& value : drawn) value = values[pick(random)];
    return drawn;
  };
  std::vector<double> differences;
  for (int i = 0; i < 2000; ++i)
    differences.push_back(percentile(resample(program), 0.99) - percentile(resample(reference), 0.99));
  // Of the 2000 sorted differences these are indexes 50 and 1949.
  return {percentile(differences, 0.025), percentile(differences, 0.975)};
}

}  // namespace bench
