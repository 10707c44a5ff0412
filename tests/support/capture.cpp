// The capture every private server fills, and the anchors that say when it played each sample.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "tests/support/sound_server.h"
#include "tone/core.h"

namespace support {

std::vector<float> SoundServer::take_capture(std::uint64_t* first_index) {
  std::lock_guard lock(capture_mutex_);
  if (first_index) *first_index = captured_total_ - capture_.size();
  return std::exchange(capture_, {});
}

std::vector<float> SoundServer::take_witness() {
  std::lock_guard lock(capture_mutex_);
  return std::exchange(witness_, {});
}

std::uint64_t SoundServer::captured(const float* samples, std::size_t count, bool witness) {
  std::lock_guard lock(capture_mutex_);
  if (witness) {
    witness_.insert(witness_.end(), samples, samples + count);
    return 0;
  }
  capture_.insert(capture_.end(), samples, samples + count);
  captured_total_ += count;
  return captured_total_ - count;
}

void SoundServer::capture_for(double seconds) {
  std::uint64_t target;
  {
    std::lock_guard lock(capture_mutex_);
    target = captured_total_ + static_cast<std::uint64_t>(seconds * 44100);
  }
  // The sink is paced by the clock, so this takes about `seconds`; give up well after.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * 3 + 2);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(capture_mutex_);
      if (captured_total_ >= target) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::int64_t SoundServer::played_ns(std::uint64_t index) {
  std::lock_guard lock(capture_mutex_);
  if (anchors_.empty()) return 0;
  auto after = std::upper_bound(anchors_.begin(), anchors_.end(), index,
                                [](std::uint64_t i, const Anchor& a) { return i < a.index; });
  const Anchor& near = after == anchors_.begin() ? *after : *(after - 1);
  const double samples = static_cast<double>(index) - static_cast<double>(near.index);
  return near.played_ns + static_cast<std::int64_t>(std::llround(samples * 1e9 / tone::SAMPLE_RATE));
}

std::vector<SoundServer::Anchor> SoundServer::anchors(std::uint64_t first, std::uint64_t last) {
  std::lock_guard lock(capture_mutex_);
  const auto at_or_after = [&](std::uint64_t index) {
    return std::lower_bound(anchors_.begin(), anchors_.end(), index,
                            [](const Anchor& a, std::uint64_t i) { return a.index < i; });
  };
  return {at_or_after(first), at_or_after(last)};
}

void SoundServer::forget_taken_anchors() {
  std::lock_guard lock(capture_mutex_);
  const std::uint64_t untaken = captured_total_ - capture_.size();
  const auto after = std::upper_bound(anchors_.begin(), anchors_.end(), untaken,
                                      [](std::uint64_t i, const Anchor& a) { return i < a.index; });
  if (after - anchors_.begin() > 1) anchors_.erase(anchors_.begin(), after - 1);
}

void SoundServer::anchor(std::uint64_t index, std::int64_t played_ns) {
  std::lock_guard lock(capture_mutex_);
  anchors_.push_back({index, played_ns});
}

}  // namespace support
