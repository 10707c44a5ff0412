/*
 * Trims the silence off both ends of a capture, then copies the rest run by run, leaving out and
 * counting each run of 32 or more zeros.
 */
#include "tests/support/heard.h"

namespace support {

Heard heard(const std::vector<float>& capture) {
  constexpr std::size_t INSERTED = 32;
  Heard result;
  std::size_t first = 0, last = capture.size();
  while (first < capture.size() && capture[first] == 0.0f) ++first;
  while (last > first && capture[last - 1] == 0.0f) --last;
  if (first == capture.size()) return result;
  result.begin = first > 0 ? first - 1 : 0;
  result.end = last;
  result.cut_short = last == capture.size();
  if (first > 0) result.samples.push_back(0.0f);
  // Each pass takes a run of zeros, often an empty one, and the sound after it; capture[last - 1]
  // is non-zero, so the last pass ends on a sound.
  for (std::size_t i = first; i < last;) {
    std::size_t zeros = 0;
    while (i + zeros < last && capture[i + zeros] == 0.0f) ++zeros;
    if (zeros >= INSERTED)
      ++result.inserted_gaps;
    else
      result.samples.insert(result.samples.end(), capture.begin() + long(i), capture.begin() + long(i + zeros));
    if (i + zeros < last) result.samples.push_back(capture[i + zeros]);  // the next sound after them
    i += zeros + 1;
  }
  return result;
}

}  // namespace support
