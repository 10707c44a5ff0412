// How much the output buffers towards the sound server. A player hears latency on every note and
// a dropout on a rare one, so latency comes first: the buffering climbs no higher than a ceiling
// that keeps a key's sound within what a player takes as instant, and below it the output looks
// for the smallest setting this machine's server sustains.
//
// The policy (BufferingPolicy): every start plays its first seconds on a notch above the ceiling
// that a server just joined sustains, then goes where this server settled last time on this
// machine (a small state file, see memory.h), else to the ceiling; step up a notch after a
// dropout, but never past the ceiling; a step up that did not halve the dropouts is taken back
// (the graph itself missed cycles, or the machine stalled: more of our buffering does not help
// there) and that notch is not tried again for a while, though the one above it may be, unless
// the notch below now drops out far more often than it did; step down a notch after a calm
// stretch of clean playing, and straight back, with no trial, at a dropout before it has played a
// calm there. Every move is made between notes, never inside one.
//
// Thread safety: DropoutWatch belongs to the audio thread of one stream; BufferingPolicy to the
// output's owner thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tone/core.h"

namespace tone {

struct Buffering {
  unsigned long frames_per_buffer;  // per callback, and the host's period
  int buffers;                      // in flight towards the server

  // As PortAudio reports it: the buffers queued beyond the period being handed over.
  double latency_s() const { return static_cast<double>(frames_per_buffer * buffers) / SAMPLE_RATE; }
  bool operator==(const Buffering&) const = default;
};

// The notches, from the least the server is sure to hold to the most: 5.8, 8.7 and 11.6 ms in
// periods of 128 frames, then 11.6 ms in periods of 256. The server is handed our sound a period
// at a time, so what it holds of ours swings by a period: 11.6 to 14.5 ms in periods of 128, 11.6
// to 17.4 in periods of 256. A note waits less for its turn in the smaller periods, and on
// PipeWire the whole graph runs at our period, two cycles of which are in every key's way:
// 256 x 2 is heard there 26 to 29 ms after the key (a plain stream's too), 128 x 4 19 to 20 (see
// docs/sound.md).
inline constexpr std::array<Buffering, 4> BUFFERINGS{{{128, 2}, {128, 3}, {128, 4}, {256, 2}}};
// The ceiling, the highest notch a dropout climbs to: it keeps a key's sound within 20 ms on both
// servers here. Past it a rare click is the lesser evil: 128 x 5, tried as one more notch, did
// not make the dropouts fewer and let notes be heard later than a plain stream's.
inline constexpr std::size_t HIGHEST_CLIMB = 2;
// Where every start begins, above the ceiling: a server just joined misses cycles in its first
// seconds at a period of 128 more often than at 256 (on this machine, the first ten notes were
// whole in 3 of 8 starts on 128 x 5, 8 of 15 on 128 x 4, 10 of 13 on 256 x 2), and the first notes
// a player plays should be whole. It is left once START_SPAN has been played.
inline constexpr std::size_t FIRST_LEVEL = BUFFERINGS.size() - 1;
static_assert(HIGHEST_CLIMB < FIRST_LEVEL);

std::optional<std::size_t> level_of(const Buffering& buffering);  // its index in BUFFERINGS

// Tells, from the callbacks of one stream alone, whether the output ran dry: the frames handed
// over so far against the wall-clock time since the first callback. That slack swings by what
// is buffered on both sides (the server takes whole blocks of its own, early or late), but over
// a window longer than any such block its highest value stays put while the stream keeps up.
// Silence the server had to insert because our data was late shifts everything after it later:
// the window's highest slack drops by the silence's length, and stays down. The highest value
// decays slowly so that a device clock a little faster than the system's is not taken for one.
class DropoutWatch {
 public:
  // At the start of each callback, before its `frames` are rendered. True at the end of a
  // window in which the output ran dry: once per window, however long the silence.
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

// The policy above, on a clock of played time: time with a stream open, which is when a dropout
// can happen at all. The owner feeds it dropouts as they are seen and asks it, between notes,
// which notch to run.
class BufferingPolicy {
 public:
  // Clean playing at a notch before stepping down; doubled after a step down that failed soon.
  static constexpr Clock::duration FIRST_CALM = std::chrono::minutes(2);
  static constexpr Clock::duration LONGEST_CALM = std::chrono::hours(1);
  // How long a step up is judged: it stays only if it met dropouts at most half as often in
  // this span as the notch it came from did before it.
  static constexpr Clock::duration TRIAL = std::chrono::seconds(60);
  // A notch a step up to which did not help is not tried again for this long, unless the notch
  // below then meets dropouts more than twice as often as it did on its trial (three at least):
  // a trial decided by a dropout or two may have been unlucky.
  static constexpr Clock::duration BARRED = std::chrono::minutes(10);
  // Played on the start notch: long enough for a player's first notes, and for the server to
  // settle after it took the stream in.
  static constexpr Clock::duration START_SPAN = std::chrono::seconds(20);

  // Begins on `first_level`; if that is above the ceiling, goes to `after_start` (clamped to the
  // ceiling) once `start_span` has been played.
  explicit BufferingPolicy(std::size_t first_level = FIRST_LEVEL, Clock::duration first_calm = FIRST_CALM,
                           std::size_t after_start = HIGHEST_CLIMB, Clock::duration start_span = START_SPAN);

  std::size_t level() const { return level_; }
  const Buffering& current() const { return BUFFERINGS[level_]; }
  Clock::duration calm() const { return calm_; }
  // The current notch, at or below the ceiling, has played clean for a first calm, `played` into
  // the playing: a notch seen sustained, the only kind worth remembering for the next start.
  bool sustained(Clock::duration played) const;

  // The output ran dry `played` into the playing.
  void dropout(Clock::duration played);
  // Between notes, `played` into the playing: the notch to run from now. Down one notch at a
  // time; up to the next notch not barred; back to where a failed step up came from.
  std::size_t between_notes(Clock::duration played);

 private:
  // Dropouts in (played - span, played]. Older ones than the longest span asked are forgotten.
  int dropouts_within(Clock::duration played, Clock::duration span) const;
  static double seconds_of(Clock::duration span);  // a second at least, for a rate
  void move_to(std::size_t level, Clock::duration played);

  static constexpr std::size_t REMEMBERED = 64;
  std::array<Clock::duration, REMEMBERED> dropouts_{};  // a ring of the latest
  std::size_t dropout_count_ = 0;                     // ever seen, at any notch
  std::size_t level_;
  std::size_t after_start_;
  Clock::duration start_span_;
  Clock::duration at_level_since_{0};
  Clock::duration last_dropout_{-1};  // negative: none at this notch yet
  Clock::duration first_calm_;
  Clock::duration calm_;
  bool came_down_ = false;            // the last move was a step down
  bool step_up_due_ = false;          // a dropout asked for one
  bool step_back_due_ = false;        // a dropout ended a step down within its calm
  // On trial: how many dropouts the step up may meet in TRIAL and stay (half the rate of the
  // notch it came from, over as much of TRIAL as it had played there).
  std::optional<double> trial_allows_;
  std::size_t trial_from_ = 0;        // on trial: the notch stepped up from
  std::array<Clock::duration, BUFFERINGS.size()> barred_until_{};
  std::array<double, BUFFERINGS.size()> trial_rate_{};  // dropouts a second on the trial that barred it
};

}  // namespace tone
