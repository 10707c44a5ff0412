// The one constant delay from a note's request to its first sample at the DAC. A note starts at
// its request time plus this delay, at the exact frame inside whichever buffer holds that moment,
// instead of at the start of whichever buffer first picks it up: evenly played keys then come
// out even, although callbacks arrive in bursts. A player adapts to a constant delay far more
// easily than to one that varies by a buffer from note to note.
//
// The delay is learnt from the stream itself: the latest DAC time a note requested just after
// one callback can reach is that of the next callback's buffer, plus the time the note takes to
// be prepared. A high quantile of that over the stream's callbacks is the delay: a burst longer
// than any seen yet makes one note late (it then starts at once), not every note. How long a
// note takes to be prepared (a thread started, its samples computed) depends on how busy the
// machine is, so the notes themselves teach too: the DAC time of the buffer that first saw each
// one, less its request time. Neither the stream's start, while buffers are primed, nor a
// callback after the output ran dry (a stall no delay could cover, which the buffering answers
// instead) teaches anything, nor do notes that came in a storm (more in a moment than hands
// play, as a test of polyphony sends): they wait behind each other's threads, and one such
// storm would otherwise set the longest delay for as long as the stream lives.
//
// Evenness is bought with latency, and latency comes first: the delay never exceeds the ceiling
// its stream is given (see delay_ceiling_ns), so a rare burst makes that note late instead of
// making every note later.
//
// Thread safety: one per stream, fed by that stream's audio thread only; delay_ns() may be read
// by any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace tone {

// The longest delay a stream of `buffers` x `frames_per_buffer` may use: the latest a note asked
// for just after one callback reaches the DAC when started at the next one, on an evenly paced
// stream. Evening the notes out then never makes one later than plain starting would.
constexpr std::int64_t delay_ceiling_ns(unsigned long frames_per_buffer, int buffers) {
  return static_cast<std::int64_t>(frames_per_buffer) * (buffers + 1) * 1'000'000'000 / 44100;
}

class StartDelay {
 public:
  // What a note needs between its request and the mixer seeing it: a thread started and half a
  // second of samples computed, with room for a busy machine.
  static constexpr std::int64_t PREPARE_NS = 1'500'000;
  // Longer needs all count alike, in the histogram's last bin.
  static constexpr std::int64_t LONGEST_NS = 100'000'000;

  // `ceiling_ns`: the longest delay this stream may use.
  explicit StartDelay(std::int64_t ceiling_ns = LONGEST_NS) : ceiling_ns_(ceiling_ns) {}

  // At the start of each callback: its start and its buffer's DAC time on the steady clock, and
  // whether the output ran dry before it.
  void on_callback(std::int64_t began_ns, std::int64_t buffer_dac_ns, bool ran_dry) noexcept;

  // From the mixer, in each callback after on_callback: how many notes it has just taken in.
  void on_arrivals(std::size_t count) noexcept;
  // From the mixer, for a note it has just seen for the first time, in the same callback.
  void on_note(std::int64_t need_ns) noexcept;

  // The delay to use now; 0 until the stream's second callback.
  std::int64_t delay_ns() const { return delay_ns_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::int64_t BIN_NS = 250'000;
  static constexpr double QUANTILE = 0.999;       // one burst in a thousand may make a note late
  static constexpr double NOTE_QUANTILE = 0.995;  // so may one note in two hundred
  static constexpr std::uint32_t RECOMPUTE_EVERY = 64;
  static constexpr std::int64_t PRIMING_NS = 100'000'000;
  // More notes within MOMENT_NS than two hands or ten fingers play at once make a storm; the
  // notes of the next second, queued behind it, teach nothing either.
  static constexpr std::size_t CHORD_MAX = 16;
  static constexpr std::int64_t MOMENT_NS = 50'000'000;
  static constexpr std::int64_t STORM_TAIL_NS = 1'000'000'000;

  using Histogram = std::array<std::uint32_t, LONGEST_NS / BIN_NS + 1>;  // the last bin holds the rest
  static std::size_t bin_of(std::int64_t ns) noexcept;
  static std::int64_t quantile(const Histogram& histogram, std::uint64_t seen, double q) noexcept;
  void recompute() noexcept;

  const std::int64_t ceiling_ns_;
  std::int64_t first_began_ns_ = 0;  // 0: no callback yet
  std::int64_t last_began_ns_ = 0;   // 0: the last callback taught nothing
  std::int64_t now_ns_ = 0;          // the current callback's start
  std::int64_t storm_until_ns_ = 0;  // notes before this teach nothing
  std::int64_t moment_ns_ = 0;       // when the current moment began
  std::size_t arrived_ = 0;          // notes in it
  // What the moment's notes taught, taken back if they turn out to be a storm's first.
  std::array<std::size_t, CHORD_MAX> taught_bins_{};
  std::size_t taught_ = 0;
  std::uint64_t seen_ = 0, notes_seen_ = 0;
  Histogram needs_{}, note_needs_{};
  // Relaxed: a figure read on its own; the audio thread is its only writer.
  std::atomic<std::int64_t> delay_ns_{0};
};

}  // namespace tone
