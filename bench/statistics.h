// The figures the benchmark makes of its measurements: pure functions over plain numbers, so that
// they read the same whatever was measured.
#pragma once

#include <utility>
#include <vector>

namespace bench {

// The value at fraction `p` (0..1) of the sorted values, by nearest rank; 0 if there are none.
double percentile(std::vector<double> values, double p);

// Largest less smallest; 0 if there are none.
double spread(const std::vector<double>& values);

// The p99 of about a hundred notes is their second latest, so it is decided by the two notes that
// met the machine's worst moments. The spread of the program's p99 less the reference's over
// resamples of both (with replacement) says whether a difference between them is the program's
// or chance's: the middle 95 % of 2000 resamples. {0, 0} if either has no values. Seeded, so
// the same notes always give the same interval.
std::pair<double, double> p99_difference_spread(const std::vector<double>& program,
                                                const std::vector<double>& reference);

}  // namespace bench
