// The start delay learnt from a stream's callbacks, fed by hand with the timing of simulated
// streams.
#include "tone/start_delay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::int64_t MS = 1'000'000;

// Callbacks whose starts are `gaps` apart (cycled), each buffer reaching the DAC `lead` after
// its callback starts. Returns the delay learnt after `count` callbacks.
std::int64_t learn(tone::StartDelay& delay, const std::vector<std::int64_t>& gaps, std::int64_t lead, int count,
                   std::int64_t& now, bool ran_dry = false) {
  for (int i = 0; i < count; ++i) {
    delay.on_callback(now, now + lead, ran_dry);
    now += gaps[static_cast<std::size_t>(i) % gaps.size()];
  }
  return delay.delay_ns();
}

// The latest a note requested just after a callback can reach the DAC is the next buffer's DAC
// time: the longest gap plus the lead, plus the note's own preparation.
TEST(StartDelay, CoversTheLongestWaitForABufferPlusPreparation) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> gaps;
    std::int64_t lead;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"even callbacks, 128 frames x 2", {2'902'494}, 5'804'988},
           {"bursts of two, 256 frames", {0, 11'609'977}, 11'609'977},
       }) {
    SCOPED_TRACE(c.what);
    tone::StartDelay delay;
    std::int64_t now = 1000 * MS;
    const std::int64_t learnt = learn(delay, c.gaps, c.lead, 5000, now);
    std::int64_t longest = 0;
    for (std::int64_t gap : c.gaps) longest = std::max(longest, gap);
    const std::int64_t need = longest + c.lead + tone::StartDelay::PREPARE_NS;
    EXPECT_GE(learnt, need);
    EXPECT_LT(learnt, need + MS / 4);  // no more than the resolution above it
  }
}

// One stall soon after the start counts in full (a note then is better late than wrong for
// long); one stall in thousands of callbacks later must not lengthen every note after it.
TEST(StartDelay, ARareStallLateDoesNotMoveItButOneEarlyCountsUntilOutweighed) {
  tone::StartDelay delay;
  std::int64_t now = 1000 * MS;
  const std::int64_t steady = learn(delay, {3 * MS}, 6 * MS, 3000, now);
  learn(delay, {30 * MS}, 6 * MS, 1, now);
  EXPECT_EQ(learn(delay, {3 * MS}, 6 * MS, 100, now), steady);

  tone::StartDelay fresh;
  now = 1000 * MS;
  learn(fresh, {3 * MS}, 6 * MS, 50, now);
  learn(fresh, {30 * MS}, 6 * MS, 2, now);
  EXPECT_GE(fresh.delay_ns(), 36 * MS);
  EXPECT_EQ(learn(fresh, {3 * MS}, 6 * MS, 3000, now), steady);
}

// Neither the priming of a new stream's buffers nor the stall around a dropout is a burst a
// delay could cover: both are left out.
TEST(StartDelay, PrimingAndDropoutsTeachNothing) {
  tone::StartDelay delay;
  std::int64_t now = 1000 * MS;
  learn(delay, {0, 0, 20 * MS}, 6 * MS, 9, now);  // the first 100 ms
  const std::int64_t steady = learn(delay, {3 * MS}, 6 * MS, 500, now);
  EXPECT_LT(steady, 11 * MS);
  learn(delay, {100 * MS}, 0, 3, now, /*ran_dry=*/true);
  EXPECT_EQ(learn(delay, {3 * MS}, 6 * MS, 10, now), steady);
}

// A note's own preparation can take longer than the callbacks leave room for (a busy machine
// runs the note's thread late): the notes' own waits, as the mixer reports them, lengthen it.
TEST(StartDelay, NotesThatWaitedLongerThanTheCallbacksSayLengthenIt) {
  tone::StartDelay delay;
  std::int64_t now = 1000 * MS;
  const std::int64_t from_callbacks = learn(delay, {3 * MS}, 6 * MS, 500, now);
  for (int note = 0; note < 100; ++note) {
    delay.on_note(from_callbacks + 2 * MS);
    learn(delay, {3 * MS}, 6 * MS, 10, now);
  }
  EXPECT_GE(delay.delay_ns(), from_callbacks + 2 * MS);
  EXPECT_LT(delay.delay_ns(), from_callbacks + 2 * MS + MS / 4);
}

// Hundreds of notes at once (a polyphony test) wait behind each other's threads, and reach the
// output a few at a time; that says nothing about how long a note takes to be prepared, for
// them or for the second after them. A chord played by hand does.
TEST(StartDelay, AStormOfNotesTeachesNothingButAChordDoes) {
  struct Case {
    const char* what;
    std::size_t at_once;
    bool teaches;
  };
  for (const Case& c : std::initializer_list<Case>{{"a storm", 300, false}, {"a ten-finger chord", 10, true}}) {
    SCOPED_TRACE(c.what);
    tone::StartDelay delay;
    std::int64_t now = 1000 * MS;
    const std::int64_t from_callbacks = learn(delay, {3 * MS}, 6 * MS, 500, now);
    for (std::size_t note = 0; note < c.at_once; note += 5) {  // five a callback
      learn(delay, {3 * MS}, 6 * MS, 1, now);
      const std::size_t these = std::min<std::size_t>(5, c.at_once - note);
      delay.on_arrivals(these);
      for (std::size_t i = 0; i < these; ++i) delay.on_note(80 * MS);
    }
    for (int tail = 0; tail < 9; ++tail) {  // stragglers over the next 0.9 s
      learn(delay, {3 * MS}, 6 * MS, 33, now);
      delay.on_arrivals(1);
      delay.on_note(60 * MS);
    }
    if (c.teaches)
      EXPECT_GE(delay.delay_ns(), 80 * MS);
    else
      EXPECT_EQ(delay.delay_ns(), from_callbacks);
  }
}

// Latency comes first: bursts that would ask for more than the stream's ceiling leave the delay
// at the ceiling, and the notes they hold up start late, at once, instead of every note later.
TEST(StartDelay, NeverPassesItsStreamsCeiling) {
  const std::int64_t ceiling = tone::delay_ceiling_ns(256, 2);
  EXPECT_NEAR(static_cast<double>(ceiling), 17.4 * MS, 0.1 * MS) << "three periods of 256 frames";
  tone::StartDelay delay(ceiling);
  std::int64_t now = 1000 * MS;
  EXPECT_EQ(learn(delay, {0, 0, 0, 23 * MS}, 12 * MS, 2000, now), ceiling);
  delay.on_arrivals(1);
  delay.on_note(60 * MS);
  EXPECT_EQ(delay.delay_ns(), ceiling);

  tone::StartDelay below(ceiling);
  now = 1000 * MS;
  EXPECT_LT(learn(below, {3 * MS}, 6 * MS, 2000, now), ceiling) << "evenly paced: below it, as learnt";
}

}  // namespace
