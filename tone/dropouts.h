// Telling, from the callbacks of one stream alone, whether the output ran dry: a figure the
// benchmark and the tests read beside the host's underflow flag, which misses most of them.
//
// Thread safety: a DropoutWatch belongs to the audio thread of one stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tone/core.h"

namespace tone {

// Compares the frames handed over so far with the wall-clock time since the first callback.
// That slack swings by what is buffered on both sides (the server takes whole blocks of its own,
// early or late), but over a window longer than any such block its highest value stays put while
// the stream keeps up. Silence the server had to insert because our data was late shifts
// everything after it later: the window's highest slack drops by the silence's length, and stays
// down. The highest value decays slowly so that a device clock a little faster than the system's
// is not taken for one.
class DropoutWatch {
 public:
  // For a stream that plays `rate` frames a second.
  explicit DropoutWatch(double rate = SAMPLE_RATE) : rate_(rate) {}

  // At the start of each callback, before its `frames` are rendered. True at the end of a
  // window in which the output ran dry: once per window, however long the silence.
  bool on_callback(std::int64_t now_ns, std::size_t frames) noexcept;

 private:
  static constexpr std::int64_t WINDOW_NS = 100'000'000;  // far longer than a server's block
  static constexpr int SETTLING_WINDOWS = 2;               // the stream's start primes buffers
  static constexpr double SHIFT_S = 1.5e-3;                // the shortest dropout told from jitter
  static constexpr double DRIFT_PER_S = 1e-3;              // 1000 ppm: far above any real clock's

  double rate_;
  std::int64_t first_ns_ = 0;  // 0: no callback yet
  std::int64_t window_ns_ = 0;
  std::uint64_t frames_ = 0;  // handed over since first_ns_
  int windows_ = 0;
  double window_highest_s_ = 0;
  double highest_s_ = 0;
};

}  // namespace tone
