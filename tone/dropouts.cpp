/*
 * Each callback raises the current window's highest slack; the one that ends a window judges it
 * against the running baseline and opens the next.
 */
#include "tone/dropouts.h"

#include <algorithm>

namespace tone {

bool DropoutWatch::on_callback(std::int64_t now_ns, std::size_t frames) noexcept {
  if (first_ns_ == 0) first_ns_ = window_ns_ = now_ns;
  // This callback's frames are not counted yet: 441 frames at 44100, then a call 12 ms later, give
  // -2 ms.
  const double slack_s = static_cast<double>(frames_) / rate_ - static_cast<double>(now_ns - first_ns_) / 1e9;
  window_highest_s_ = window_ns_ == now_ns ? slack_s : std::max(window_highest_s_, slack_s);
  frames_ += frames;
  if (now_ns - window_ns_ < WINDOW_NS) return false;

  bool dropped = false;
  if (++windows_ <= SETTLING_WINDOWS) {
    highest_s_ = window_highest_s_;
  } else {
    dropped = window_highest_s_ < highest_s_ - SHIFT_S;
    const double drift_s = DRIFT_PER_S * static_cast<double>(now_ns - window_ns_) / 1e9;
    // After a drop the lower level becomes the baseline, or the same lasting shift would be
    // reported again next window.
    highest_s_ = dropped ? window_highest_s_ : std::max(highest_s_ - drift_s, window_highest_s_);
  }
  window_ns_ = now_ns;
  window_highest_s_ = slack_s;
  return dropped;
}

}  // namespace tone
