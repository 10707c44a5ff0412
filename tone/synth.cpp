/*
 * Computes a whole note up front as a plain sine that starts at zero.
 */
#include <cmath>
#include <numbers>

#include "tone/tone.h"

namespace tone {

std::vector<double> make_samples(double freq, double volume) {
  std::vector<double> samples(NOTE_FRAMES);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    // Taken from the index, not summed, so rounding errors don't build up.
    const double t = static_cast<double>(k) / SAMPLE_RATE;
    samples[k] = volume * std::sin(2 * std::numbers::pi * freq * t);
  }
  return samples;
}

}  // namespace tone
