#include "tone/mixer.h"

#include <algorithm>
#include <chrono>

#include "tone/tone.h"

namespace tone {

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Mixer::queue(Voice& voice) {
  voice.next_queued = queued_.load(std::memory_order_relaxed);
  while (
      !queued_.compare_exchange_weak(voice.next_queued, &voice, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void Mixer::adopt_queued() noexcept {
  // Taking the whole stack at once leaves no ABA window: producers only ever push.
  Voice* stack = queued_.exchange(nullptr, std::memory_order_acquire);
  while (stack) {
    Voice* next = stack->next_queued;
    stack->next_active = active_;
    active_ = stack;
    stack = next;
  }
}

bool Mixer::abandon(Voice& voice) {
  int expected = Voice::QUEUED;
  return voice.state.compare_exchange_strong(expected, Voice::ABANDONED, std::memory_order_acq_rel);
}

void Mixer::render(float* out, std::size_t frames, double dac_time, double now) noexcept {
  adopt_queued();
  const std::int64_t now_ns = steady_now_ns();
  while (frames > 0) {
    const std::size_t chunk = std::min(frames, MAX_FRAMES);
    std::fill_n(sum_, chunk, 0.0);
    mix(sum_, chunk, dac_time, now, now_ns);
    for (std::size_t i = 0; i < chunk; ++i) out[i] = static_cast<float>(std::clamp(sum_[i], -1.0, 1.0));
    out += chunk;
    frames -= chunk;
    dac_time += static_cast<double>(chunk) / SAMPLE_RATE;
  }
}

void Mixer::mix(double* sum, std::size_t frames, double dac_time, double now, std::int64_t now_ns) noexcept {
  Voice** link = &active_;
  std::uint64_t mixed = 0;
  while (Voice* voice = *link) {
    if (voice->state.load(std::memory_order_acquire) == Voice::ABANDONED) {
      *link = voice->next_active;
      voice->state.store(Voice::RELEASED, std::memory_order_release);
      continue;
    }
    if (voice->position == 0) {
      voice->picked_up_at_ns = now_ns;
      voice->first_sample_to_dac = dac_time - now;
    }
    const std::size_t n = std::min(frames, voice->samples.size() - voice->position);
    const double* samples = voice->samples.data() + voice->position;
    for (std::size_t i = 0; i < n; ++i) sum[i] += samples[i];
    voice->position += n;
    mixed += n;
    if (voice->position < voice->samples.size()) {
      link = &voice->next_active;
      continue;
    }
    *link = voice->next_active;
    voice->seconds_to_dac = dac_time + static_cast<double>(n) / SAMPLE_RATE - now;
    voice->finished_at_ns = now_ns;
    std::binary_semaphore& done = voice->done;
    int expected = Voice::QUEUED;
    if (voice->state.compare_exchange_strong(expected, Voice::DONE, std::memory_order_acq_rel)) {
      voices_finished_.fetch_add(1, std::memory_order_relaxed);
      done.release();  // the worker frees the voice only after acquiring this
    } else {
      voice->state.store(Voice::RELEASED, std::memory_order_release);  // abandoned while mixing
    }
  }
  frames_mixed_.fetch_add(mixed, std::memory_order_relaxed);
}

void Mixer::fail_all_queued() {
  adopt_queued();
  while (Voice* voice = active_) {
    active_ = voice->next_active;
    int expected = Voice::QUEUED;
    if (voice->state.compare_exchange_strong(expected, Voice::FAILED, std::memory_order_acq_rel))
      voice->done.release();
    else
      voice->state.store(Voice::RELEASED, std::memory_order_release);
  }
}

}  // namespace tone
