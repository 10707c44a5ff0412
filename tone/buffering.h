// How much the output buffers towards the sound server: the smallest setting that this machine's
// server sustains without a gap, found while playing. A player feels anything past about 10 ms,
// and the sustainable setting differs by an order of magnitude between a desktop on real
// hardware and a busy virtual machine, so no fixed choice is right everywhere.
//
// The policy: start at the smallest setting; a dropout steps up one notch for the next stream,
// which replaces the running one as soon as no note sounds; a long stretch of clean playing
// steps down one notch when a stream is next opened. A step down that fails soon doubles the
// stretch asked before the next one, so a machine on the edge does not pay a gap every time.
//
// Thread safety: DropoutWatch belongs to the audio thread of one stream; BufferingLadder to
// whoever holds the output's control lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tone/core.h"

namespace tone {

struct Buffering {
  unsigned long frames_per_buffer;  // per callback, and the host's period
  int buffers;                      // in flight towards the server

  double latency_s() const { return static_cast<double>(frames_per_buffer * buffers) / SAMPLE_RATE; }
  // What to ask PortAudio for to get `buffers` periods of `frames_per_buffer`. Its ALSA code
  // sizes the buffer nearest the latency asked for, but takes the period as (frames per buffer +
  // that latency) / 4, rounded up to whole buffers: up to 3 buffers the period is one buffer, but
  // 128 x 4 comes out as two periods of 256, the callbacks in back-to-back pairs (a test opens
  // every notch and tells).
  double suggested_latency_s() const { return (buffers - 0.5) * frames_per_buffer / SAMPLE_RATE; }
};

// The notches, in order of latency: 5.8, 8.7, 11.6, 17.4, 23.2, 34.8 and 46.4 ms. What a late
// callback may cost before our buffers run dry is all of them but the one being filled, but on
// PipeWire the period matters more than that margin: it sets the graph's cycle, and 128 x 4 (8.7
// ms of margin) met four times the gaps of 256 x 2 (5.8 ms) here. So the notches grow the period
// and the count in turn.
inline constexpr std::array<Buffering, 7> BUFFERINGS{
    {{128, 2}, {128, 3}, {256, 2}, {256, 3}, {512, 2}, {512, 3}, {1024, 2}}};

// Tells, from the callbacks of one stream alone, whether the output ran dry: the frames handed
// over so far against the wall-clock time since the first callback. That slack swings by what
// is buffered on both sides (the server takes whole blocks of its own, early or late), but over
// a window longer than any such block its highest value stays put while the stream keeps up.
// Silence the server had to insert because our data was late shifts everything after it later:
// the window's highest slack drops by the silence's length, and stays down. The highest value
// decays slowly so that a device clock a little faster than the system's is not taken for one.
class DropoutWatch {
 public:
  // At the start of each callback, before its `frames` are rendered. True if the output ran
  // dry within the last two windows.
  bool on_callback(std::int64_t now_ns, std::size_t frames) noexcept;

 private:
  static constexpr std::int64_t WINDOW_NS = 100'000'000;  // far longer than a server's block
  static constexpr int SETTLING_WINDOWS = 2;               // the stream's start primes buffers
  static constexpr double SHIFT_S = 1.5e-3;                // the shortest dropout told from jitter
  static constexpr double DRIFT_PER_S = 1e-3;              // 1000 ppm: far above any real clock's

  std::int64_t first_ns_ = 0;  // 0: no callback yet
  std::int64_t window_ns_ = 0;
  std::uint64_t frames_ = 0;  // handed over since first_ns_
  int windows_ = 0;
  double window_highest_s_ = 0;
  double highest_s_ = 0;
};

class BufferingLadder {
 public:
  static constexpr Clock::duration FIRST_CALM = std::chrono::minutes(2);
  static constexpr Clock::duration LONGEST_CALM = std::chrono::hours(1);

  std::size_t level() const { return level_; }
  const Buffering& current() const { return BUFFERINGS[level_]; }
  Clock::duration calm() const { return calm_; }

  // Playing time without a dropout at the current notch.
  void played_cleanly(Clock::duration played) { clean_ += played; }
  // A dropout at the current notch: one up. True if it moved (it cannot past the top).
  bool dropout();
  // A stream is about to open: one down after calm() of clean playing. True if it moved.
  bool settle();

 private:
  std::size_t level_ = 0;
  Clock::duration clean_{0};
  Clock::duration calm_ = FIRST_CALM;
  bool came_down_ = false;  // the last move was a step down, not yet proven
};

}  // namespace tone
