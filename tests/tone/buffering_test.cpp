// The dropout watch fed the callbacks of simulated sound servers, and the buffering policy on
// simulated machines.
#include "tone/buffering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <functional>

namespace {

using namespace std::chrono_literals;

// A server that takes `block` frames at a time from a stream of `period`-frame callbacks, on a
// clock running `ppm` fast; `inserted(t)` says how much silence it had inserted by time t
// (seconds), which shifts every later callback. Returns the dropouts the watch saw in `seconds`.
struct Server {
  std::size_t period = 128;
  std::size_t block = 1024;
  double ppm = 0;
  double jitter_s = 0;  // each callback late by up to this, deterministically
  std::function<double(double)> inserted = [](double) { return 0.0; };
};

int dropouts_seen(const Server& server, double seconds) {
  tone::DropoutWatch watch;
  int dropouts = 0;
  const double rate = tone::SAMPLE_RATE * (1 + server.ppm * 1e-6);
  std::size_t handed = 0;
  for (std::size_t taken = 0; taken / rate < seconds; taken += server.block) {
    const double at = taken / rate;  // the server takes a block: callbacks refill the space
    const double shift = server.inserted(at);
    for (std::size_t k = 0; handed < taken + server.block; ++k, handed += server.period) {
      const double late = server.jitter_s * std::fmod(handed * 0.618, 1.0);
      const auto now_ns = static_cast<std::int64_t>((1.0 + at + shift + late) * 1e9) + static_cast<std::int64_t>(k);
      dropouts += watch.on_callback(now_ns, server.period);
    }
  }
  return dropouts;
}

TEST(DropoutWatch, AStreamThatKeepsUpHasNone) {
  struct Case {
    const char* what;
    Server server;
  } cases[] = {
      {"callback by callback", {128, 128, 0, 0}},
      {"whole server blocks", {128, 1024, 0, 0}},
      {"large blocks, large buffers", {512, 2048, 0, 0}},
      {"a device clock 200 ppm fast", {256, 1024, 200, 0}},
      {"callbacks up to 3 ms late", {128, 1024, 0, 0.003}},
  };
  for (const Case& c : cases) EXPECT_EQ(dropouts_seen(c.server, 60), 0) << c.what;
}

TEST(DropoutWatch, EachRunOfInsertedSilenceIsOneDropout) {
  Server server;
  // 5 ms of silence at 2 s, and 20 ms more at 7 s.
  server.inserted = [](double t) { return (t >= 2 ? 0.005 : 0.0) + (t >= 7 ? 0.020 : 0.0); };
  EXPECT_EQ(dropouts_seen(server, 10), 2);
  server.jitter_s = 0.003;
  EXPECT_EQ(dropouts_seen(server, 10), 2) << "through late callbacks too";
}

TEST(DropoutWatch, SilenceTooShortToHearIsNotReported) {
  Server server;
  server.inserted = [](double t) { return t >= 2 ? 0.0005 : 0.0; };
  EXPECT_EQ(dropouts_seen(server, 10), 0);
}

// A machine whose server meets `per_minute[level]` dropouts a minute at each notch, played for
// `minutes` with the policy asked between notes every second. Returns the share of the time spent
// at each notch, and the highest notch it ever ran.
struct Settling {
  std::array<double, tone::BUFFERINGS.size()> share{};
  std::size_t highest = 0;
  std::size_t last = 0;
};

Settling play(tone::BufferingPolicy policy, const std::array<double, tone::BUFFERINGS.size()>& per_minute, int minutes) {
  Settling run;
  double owed = 0;  // dropouts due at the current notch, fractional
  const int seconds = minutes * 60;
  for (int second = 1; second <= seconds; ++second) {
    const auto played = std::chrono::seconds(second);
    owed += per_minute[policy.level()] / 60;
    if (owed >= 1) {
      owed -= 1;
      policy.dropout(played);
    }
    const std::size_t before = policy.level();
    const std::size_t level = policy.between_notes(played);
    if (level != before) owed = 0;
    run.share[level] += 1.0 / seconds;
    run.highest = std::max(run.highest, level);
  }
  run.last = policy.level();
  return run;
}

TEST(BufferingPolicy, AStartPlaysItsFirstSecondsAboveTheCeilingThenGoesWhereItSettledLastTime) {
  using std::chrono::seconds;
  const auto span = tone::BufferingPolicy::START_SPAN;
  struct Case {
    const char* what;
    std::size_t after_start;
    std::size_t then;
  } cases[] = {
      {"nothing remembered: the ceiling", tone::HIGHEST_CLIMB, tone::HIGHEST_CLIMB},
      {"a remembered notch", 1, 1},
      {"a remembered notch above the ceiling (an older ladder): the ceiling", tone::FIRST_LEVEL, tone::HIGHEST_CLIMB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tone::BufferingPolicy policy(tone::FIRST_LEVEL, tone::BufferingPolicy::FIRST_CALM, c.after_start);
    EXPECT_EQ(policy.level(), tone::FIRST_LEVEL);
    policy.dropout(seconds(5));  // nowhere to climb, and no reason to stay longer
    EXPECT_EQ(policy.between_notes(seconds(5)), tone::FIRST_LEVEL) << "the first notes";
    EXPECT_FALSE(policy.sustained(span)) << "never remembered: every start begins there anyway";
    EXPECT_EQ(policy.between_notes(span), c.then);
  }
  EXPECT_EQ(tone::BufferingPolicy(99).level(), tone::FIRST_LEVEL) << "clamped";
}

TEST(BufferingPolicy, SettlesWhereTheMachineDoesAndOnlyThere) {
  struct Case {
    const char* what;
    std::size_t start;
    std::array<double, tone::BUFFERINGS.size()> per_minute;
    std::size_t settles_on;  // where it spends most of the last hour
    std::size_t never_above;
  } cases[] = {
      {"a quiet desktop: down to the smallest", tone::FIRST_LEVEL, {0, 0, 0, 0}, 0, 3},
      {"the smallest drops out, the next holds", tone::FIRST_LEVEL, {6, 0, 0, 0}, 1, 3},
      {"from the smallest, up to the first that holds", 0, {6, 0, 0, 0}, 1, 1},
      {"only the ceiling holds", 0, {20, 20, 0, 0}, 2, 2},
      {"only the start notch holds: it is left all the same, and not climbed back to", tone::FIRST_LEVEL,
       {20, 20, 20, 0}, 2, 3},
      {"not ours: as many at every notch, so each step up is taken back", 0, {4, 4, 4, 4}, 0, 2},
      {"not ours, and often: a quick trial does not lift the bar", 1, {50, 50, 50, 50}, 1, 2},
      {"more buffering helps but never cures: the ceiling holds", 0, {30, 10, 6, 2}, 2, 2},
      {"a period the graph cannot keep, which only the start notch's cures: the ceiling holds", 1,
       {60, 60, 60, 3}, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Settling run = play(tone::BufferingPolicy(c.start), c.per_minute, 60);
    EXPECT_LE(run.highest, c.never_above);
    EXPECT_GT(run.share[c.settles_on], 0.75) << "time at each notch: " << run.share[0] << ", " << run.share[1] << ", "
                                             << run.share[2] << ", " << run.share[3];
  }
}

TEST(BufferingPolicy, AStepUpThatDidNotHalveTheDropoutsIsTakenBackAndNotTriedForAWhile) {
  constexpr std::size_t low = tone::HIGHEST_CLIMB - 2;  // the two notches above it are the last it climbs
  tone::BufferingPolicy policy(low);
  using std::chrono::seconds;
  policy.dropout(seconds(10));  // one in its first 10 s: 6 a minute
  EXPECT_EQ(policy.between_notes(seconds(10)), low + 1) << "a dropout: one notch up, between notes";
  for (int at : {20, 25, 30}) policy.dropout(seconds(at));
  EXPECT_EQ(policy.between_notes(seconds(30)), low + 1) << "3 in its first 20 s: it may still come to 3 a minute";
  policy.dropout(seconds(35));
  EXPECT_EQ(policy.between_notes(seconds(35)), low) << "a 4th: not halved, taken back at once";
  policy.dropout(seconds(50));
  EXPECT_EQ(policy.between_notes(seconds(50)), low + 2) << "over the notch that did not help";
  for (int at : {52, 54, 56}) policy.dropout(seconds(at));
  EXPECT_EQ(policy.between_notes(seconds(56)), low) << "nor did this one: back where it came from";
  policy.dropout(seconds(70));
  EXPECT_EQ(policy.between_notes(seconds(70)), low) << "both barred: dropouts are not ours to cure";
  const auto barred_until = seconds(35) + tone::BufferingPolicy::BARRED;
  policy.dropout(barred_until);
  EXPECT_EQ(policy.between_notes(barred_until), low + 1) << "tried again after a while";
}

TEST(BufferingPolicy, ABarredNotchIsTriedAgainOnceTheNotchBelowDropsOutFarMoreOftenThanItDid) {
  // A machine that stalls now and then: one dropout on the step up's trial barred it by chance,
  // and the notch below then meets far more.
  constexpr std::size_t top = tone::HIGHEST_CLIMB;
  tone::BufferingPolicy policy(top - 1);
  using std::chrono::seconds;
  policy.dropout(seconds(60));
  EXPECT_EQ(policy.between_notes(seconds(60)), top);
  policy.dropout(seconds(90));
  EXPECT_EQ(policy.between_notes(seconds(90)), top - 1) << "one in 30 s, where the notch below met one a minute";
  for (int at : {95, 100}) policy.dropout(seconds(at));
  EXPECT_EQ(policy.between_notes(seconds(100)), top - 1) << "two, however soon: too few to tell";
  policy.dropout(seconds(150));
  EXPECT_EQ(policy.between_notes(seconds(150)), top - 1) << "three a minute: not twice as often as its trial";
  for (int at : {152, 154}) policy.dropout(seconds(at));
  EXPECT_EQ(policy.between_notes(seconds(154)), top) << "five a minute against two: tried again";

  // A trial ended by a dropout in its first second counts as one in half a trial, not one a second.
  tone::BufferingPolicy quick(top - 1);
  quick.dropout(seconds(60));
  EXPECT_EQ(quick.between_notes(seconds(60)), top);
  quick.dropout(seconds(61));
  EXPECT_EQ(quick.between_notes(seconds(61)), top - 1);
  for (int at : {70, 80, 90}) quick.dropout(seconds(at));
  EXPECT_EQ(quick.between_notes(seconds(90)), top) << "three in half a minute against its one";
}

TEST(BufferingPolicy, AStepUpThatHelpedStaysAndCalmPlayingStepsDown) {
  tone::BufferingPolicy policy(0);
  using std::chrono::seconds;
  policy.dropout(seconds(5));
  policy.dropout(seconds(8));
  EXPECT_EQ(policy.between_notes(seconds(8)), 1u);
  const auto trial_over = seconds(8) + tone::BufferingPolicy::TRIAL;
  EXPECT_EQ(policy.between_notes(trial_over), 1u) << "none where there were two: it helped";
  const auto calm_over = seconds(8) + tone::BufferingPolicy::FIRST_CALM;
  EXPECT_EQ(policy.between_notes(calm_over - seconds(1)), 1u) << "not calm long enough";
  EXPECT_EQ(policy.between_notes(calm_over), 0u);
  policy.dropout(calm_over + seconds(10));  // the step down was one too far
  EXPECT_EQ(policy.calm(), 2 * tone::BufferingPolicy::FIRST_CALM);
}

TEST(BufferingPolicy, AFailedStepDownGoesBackForGoodNotOnTrial) {
  // The notch above had just played clean for a calm. Judged as a step up, its return would have
  // to halve a rate of one dropout in 50 s, and a single dropout there would send the output
  // back down to the notch that failed, barring the way up.
  tone::BufferingPolicy policy(1);
  using std::chrono::seconds;
  const auto calm_over = tone::BufferingPolicy::FIRST_CALM;
  EXPECT_EQ(policy.between_notes(calm_over), 0u);
  policy.dropout(calm_over + seconds(50));
  EXPECT_EQ(policy.between_notes(calm_over + seconds(50)), 1u);
  policy.dropout(calm_over + seconds(70));
  EXPECT_EQ(policy.between_notes(calm_over + seconds(70)), 2u)
      << "a dropout there asks for a step up, as anywhere, not a return to the notch that failed";
}

TEST(BufferingPolicy, ANotchIsSustainedOnceItPlayedCleanForAFirstCalm) {
  using std::chrono::seconds;
  tone::BufferingPolicy policy(1, seconds(30));
  EXPECT_FALSE(policy.sustained(seconds(29)));
  EXPECT_TRUE(policy.sustained(seconds(30)));
  policy.dropout(seconds(40));
  EXPECT_FALSE(policy.sustained(seconds(60))) << "clean again only since the dropout";
  EXPECT_EQ(policy.between_notes(seconds(60)), 2u);
  EXPECT_FALSE(policy.sustained(seconds(89))) << "a new notch starts unproven";
  EXPECT_TRUE(policy.sustained(seconds(90)));
}

}  // namespace
