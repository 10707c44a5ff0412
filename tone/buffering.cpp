#include "tone/buffering.h"

#include <algorithm>

namespace tone {

std::optional<std::size_t> level_of(const Buffering& buffering) {
  const auto at = std::find(BUFFERINGS.begin(), BUFFERINGS.end(), buffering);
  if (at == BUFFERINGS.end()) return std::nullopt;
  return static_cast<std::size_t>(at - BUFFERINGS.begin());
}

bool DropoutWatch::on_callback(std::int64_t now_ns, std::size_t frames) noexcept {
  if (first_ns_ == 0) first_ns_ = window_ns_ = now_ns;
  const double slack_s = static_cast<double>(frames_) / SAMPLE_RATE - static_cast<double>(now_ns - first_ns_) / 1e9;
  window_highest_s_ = window_ns_ == now_ns ? slack_s : std::max(window_highest_s_, slack_s);
  frames_ += frames;
  if (now_ns - window_ns_ < WINDOW_NS) return false;

  bool dropped = false;
  if (++windows_ <= SETTLING_WINDOWS) {
    highest_s_ = window_highest_s_;
  } else {
    dropped = window_highest_s_ < highest_s_ - SHIFT_S;
    const double drift_s = DRIFT_PER_S * static_cast<double>(now_ns - window_ns_) / 1e9;
    highest_s_ = dropped ? window_highest_s_ : std::max(highest_s_ - drift_s, window_highest_s_);
  }
  window_ns_ = now_ns;
  window_highest_s_ = slack_s;
  return dropped;
}

BufferingPolicy::BufferingPolicy(std::size_t first_level, Clock::duration first_calm, std::size_t after_start,
                                 Clock::duration start_span)
    : level_(std::min(first_level, BUFFERINGS.size() - 1)),
      after_start_(std::min(after_start, HIGHEST_CLIMB)),
      start_span_(start_span),
      first_calm_(first_calm),
      calm_(first_calm) {}

bool BufferingPolicy::sustained(Clock::duration played) const {
  return level_ <= HIGHEST_CLIMB && played - std::max(at_level_since_, last_dropout_) >= first_calm_;
}

double BufferingPolicy::seconds_of(Clock::duration span) {
  return std::max(1.0, std::chrono::duration<double>(span).count());
}

int BufferingPolicy::dropouts_within(Clock::duration played, Clock::duration span) const {
  int count = 0;
  const std::size_t kept = std::min(dropout_count_, REMEMBERED);
  for (std::size_t i = 0; i < kept; ++i)
    count += dropouts_[(dropout_count_ - 1 - i) % REMEMBERED] > played - span;
  return count;
}

void BufferingPolicy::dropout(Clock::duration played) {
  dropouts_[dropout_count_++ % REMEMBERED] = played;
  // A step down that did not last its calm was one step too far: ask twice as long next time,
  // and go back to where it came from.
  if (came_down_ && played - at_level_since_ < calm_) {
    calm_ = std::min(calm_ * 2, LONGEST_CALM);
    step_back_due_ = true;
  }
  came_down_ = false;
  last_dropout_ = played;
  step_up_due_ = true;
}

void BufferingPolicy::move_to(std::size_t level, Clock::duration played) {
  level_ = level;
  at_level_since_ = played;
  last_dropout_ = Clock::duration{-1};
  came_down_ = false;
  step_up_due_ = false;
  step_back_due_ = false;
}

std::size_t BufferingPolicy::between_notes(Clock::duration played) {
  if (level_ > HIGHEST_CLIMB) {
    // Dropouts or not: there is nowhere to climb, and the start notch costs latency on every note.
    if (played - at_level_since_ >= start_span_) move_to(after_start_, played);
    return level_;
  }
  if (trial_allows_) {
    // The step up is judged on what it did: it must at least halve the rate of dropouts. Fewer
    // by a little is what an unchanged rate shows as often as not; they were not ours to cure,
    // and the latency the step costs buys nothing. Judged as soon as the outcome is certain.
    const double after = dropouts_within(played, played - at_level_since_);
    if (after > *trial_allows_) {
      barred_until_[level_] = played + BARRED;
      // Over half a trial at least: a trial cut short by a dropout in its first moments, as a
      // new stream meets now and then, says little of how often the notch drops out.
      trial_rate_[level_] = after / seconds_of(std::max(TRIAL / 2, played - at_level_since_));
      trial_allows_.reset();
      move_to(trial_from_, played);
      return level_;
    }
    if (played - at_level_since_ < TRIAL) return level_;
    trial_allows_.reset();  // it helped: the notch stays
  }
  if (step_back_due_) {
    // The notch above played clean for a calm just now: going back is no experiment, so no
    // trial that a dropout or two there could lose, leaving the output on the notch that failed.
    move_to(level_ + 1, played);
    return level_;
  }
  if (step_up_due_) {
    // This notch's own dropouts, over the time it played (a TRIAL at most).
    const Clock::duration span = std::min(TRIAL, played - at_level_since_);
    const int here = dropouts_within(played, span);
    const double rate = here / seconds_of(span);
    // The next notch up, over any that did not help lately (a period a server's graph cannot keep
    // may be cured by the next period up, where more of the same period did nothing), unless this
    // notch now drops out far more often than that one did on its trial.
    const auto lifted = [&](std::size_t notch) { return here >= 3 && rate > 2 * trial_rate_[notch]; };
    std::size_t up = level_ + 1;
    while (up <= HIGHEST_CLIMB && played < barred_until_[up] && !lifted(up)) ++up;
    if (up <= HIGHEST_CLIMB) {
      trial_from_ = level_;
      move_to(up, played);
      trial_allows_ = rate / 2 * std::chrono::duration<double>(TRIAL).count();
      return level_;
    }
  }
  step_up_due_ = false;  // nowhere to go: the ceiling holds
  const Clock::duration clean_since = std::max(at_level_since_, last_dropout_);
  if (level_ > 0 && played - clean_since >= calm_) {
    move_to(level_ - 1, played);
    came_down_ = true;
  }
  return level_;
}

}  // namespace tone
