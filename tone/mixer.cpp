#include "tone/mixer.h"

#include <algorithm>

namespace tone {
namespace {

std::int64_t frames_to_ns(std::size_t frames) {
  return static_cast<std::int64_t>(frames) * 1'000'000'000 / SAMPLE_RATE;
}


}  // namespace

void Mixer::queue(Voice& voice) {
  voice.next_queued = queued_.load(std::memory_order_relaxed);
  // Release: render() acquires the stack and must see the voice's samples and link complete.
  while (
      !queued_.compare_exchange_weak(voice.next_queued, &voice, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void Mixer::adopt_queued() noexcept {
  // Taking the whole stack at once leaves no ABA window: producers only ever push. Acquire pairs
  // with the release in queue().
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

void Mixer::render(float* out, std::size_t frames, std::int64_t dac_ns) noexcept {
  adopt_queued();
  while (frames > 0) {
    const std::size_t chunk = std::min(frames, MAX_FRAMES);
    std::fill_n(sum_, chunk, 0.0);
    mix(sum_, chunk, dac_ns);
    for (std::size_t i = 0; i < chunk; ++i) out[i] = static_cast<float>(std::clamp(sum_[i], -1.0, 1.0));
    out += chunk;
    frames -= chunk;
    dac_ns += frames_to_ns(chunk);
  }
}

void Mixer::mix(double* sum, std::size_t frames, std::int64_t dac_ns) noexcept {
  Voice** link = &active_;
  std::uint64_t mixed = 0, finished = 0;
  while (Voice* voice = *link) {
    if (voice->state.load(std::memory_order_acquire) == Voice::ABANDONED) {
      *link = voice->next_active;
      // Release: after this the worker's graveyard may free the voice; our last touch is above.
      voice->state.store(Voice::RELEASED, std::memory_order_release);
      continue;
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
    voice->last_sample_dac_ns = dac_ns + frames_to_ns(n);
    std::binary_semaphore& done = voice->done;
    int expected = Voice::QUEUED;
    // Acq_rel: the worker that acquires `done` and reads DONE sees the fields written above.
    if (voice->state.compare_exchange_strong(expected, Voice::DONE, std::memory_order_acq_rel)) {
      ++finished;
      // The one system call here: libstdc++ wakes the futex whenever the count was 0, whether or
      // not the worker sleeps on it yet; a wake never blocks. The worker frees the voice only
      // after acquiring this.
      done.release();
    } else {
      voice->state.store(Voice::RELEASED, std::memory_order_release);  // abandoned while mixing
    }
  }
  stats_.mixed(mixed, finished);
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
