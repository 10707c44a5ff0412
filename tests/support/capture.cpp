// The capture every private server fills, and the anchors that say when it played each sample.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "tests/support/sound_server.h"

namespace support {

// Hands over what came in since the last take and leaves the buffers empty. The running total is
// not reset, so after 5376 samples taken and 1024 more captured, the next take starts at index
// 5376.
std::vector<float> SoundServer::take_capture(std::uint64_t* first_index, std::vector<float>* second_channel) {
  std::lock_guard lock(capture_mutex_);
  if (first_index) *first_index = captured_total_ - capture_.size();
  // Emptied even if the caller does not want it, so that both channels start the next take at the
  // same frame.
  std::vector<float> second = std::exchange(second_channel_, {});
  if (second_channel) *second_channel = std::move(second);
  return std::exchange(capture_, {});
}

std::vector<float> SoundServer::take_witness() {
  std::lock_guard lock(capture_mutex_);
  return std::exchange(witness_, {});
}

// `count` covers all channels interleaved. Returns the running index of the block's first frame,
// the one to give `anchor`; witness samples stay outside that numbering.
std::uint64_t SoundServer::captured(const float* samples, std::size_t count, bool witness) {
  const auto channels = static_cast<std::size_t>(format_.channels);
  const std::size_t frames = count / channels;
  std::lock_guard lock(capture_mutex_);
  std::vector<float>& first = witness ? witness_ : capture_;
  for (std::size_t i = 0; i < frames; ++i) first.push_back(samples[i * channels]);
  if (witness) return 0;
  if (channels > 1)
    for (std::size_t i = 0; i < frames; ++i) second_channel_.push_back(samples[i * channels + 1]);
  captured_total_ += frames;
  return captured_total_ - frames;
}

// Waits on the running total, which a take does not lower. The lock is let go between looks so
// that `captured` can append. On timeout it returns without a sign: for 1 s, after 5 s.
void SoundServer::capture_for(double seconds) {
  std::uint64_t target;
  {
    std::lock_guard lock(capture_mutex_);
    target = captured_total_ + static_cast<std::uint64_t>(seconds * format_.rate);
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
  // Timed from the last anchor at or before the sample, or from the first one if none is. At 44100
  // Hz a sample 256 after its anchor played about 5.8 ms later.
  auto after = std::upper_bound(anchors_.begin(), anchors_.end(), index,
                                [](std::uint64_t i, const Anchor& a) { return i < a.index; });
  const Anchor& near = after == anchors_.begin() ? *after : *(after - 1);
  // Subtracted as doubles, since a sample before the first anchor gives a negative distance, which
  // unsigned indices would wrap.
  const double samples = static_cast<double>(index) - static_cast<double>(near.index);
  return near.played_ns + static_cast<std::int64_t>(std::llround(samples * 1e9 / format_.rate));
}

// The anchors from `first` up to but not including `last`.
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
  // The last anchor at or before the first untaken sample stays, since `played_ns` times that
  // sample from it.
  if (after - anchors_.begin() > 1) anchors_.erase(anchors_.begin(), after - 1);
}

// Anchors must come in rising index order: every lookup here is a binary search.
void SoundServer::anchor(std::uint64_t index, std::int64_t played_ns) {
  std::lock_guard lock(capture_mutex_);
  anchors_.push_back({index, played_ns});
}

}  // namespace support
