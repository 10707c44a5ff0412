/*
 * Trims a capture to its sound, then walks it one zero run at a time, leaving out runs long enough
 * to be inserted silence.
 */
#include "tests/support/heard.h"

namespace support {

std::size_t zeros_from(const std::vector<float>& capture, std::size_t at, std::size_t limit) {
  std::size_t zeros = 0;
  while (at + zeros < limit && capture[at + zeros] == 0.0f) ++zeros;
  return zeros;
}

Heard heard(const std::vector<float>& capture) {
  Heard result;
  std::size_t first = 0, last = capture.size();
  while (first < capture.size() && capture[first] == 0.0f) ++first;
  while (last > first && capture[last - 1] == 0.0f) --last;
  // An empty or all-zero capture returns here with cut_short still false.
  if (first == capture.size()) return result;
  result.begin = first > 0 ? first - 1 : 0;
  result.end = last;
  result.cut_short = last == capture.size();
  if (first > 0) result.samples.push_back(0.0f);
  // For 0, 0, .5, 0, .3, 0, first is 2 and last 5, giving samples 0, .5, 0, .3.
  for (std::size_t i = first; i < last;) {
    const std::size_t zeros = zeros_from(capture, i, last);
    // A run of 31 zeros is kept whole.
    if (zeros >= INSERTED_SILENCE)
      ++result.inserted_gaps;
    else
      result.samples.insert(result.samples.end(), capture.begin() + long(i), capture.begin() + long(i + zeros));
    if (i + zeros < last) result.samples.push_back(capture[i + zeros]);  // the next sound after them
    i += zeros + 1;
  }
  return result;
}

}  // namespace support
