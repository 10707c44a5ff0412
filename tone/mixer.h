// The mixer between note workers and the audio callback: workers queue voices, the callback sums
// every queued voice into the output buffer and tells each worker when its last sample has gone.
// Pure C++ with no audio library, so it is testable without a sound server.
//
// Thread safety:
//   queue()               any thread (lock-free; wait-free but for CAS retries)
//   render()              the audio callback only: no allocation, no lock, no I/O but the
//                         semaphore release that wakes a finished voice's worker
//   abandon()             the voice's own worker
//   fail_all_queued()     only while no render() can run (the stream is closed)
//
// One mixer per stream: the voices queued on a stream are played, or failed, with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <semaphore>
#include <vector>

#include "tone/core.h"
#include "tone/stats.h"

namespace tone {

// One note on its way through the mixer. Owned by its worker; the mixer only borrows it.
struct Voice {
  enum State : int {
    QUEUED,     // waiting for or being played by render()
    DONE,       // every sample mixed: `done` is (about to be) released
    FAILED,     // the output died under it: `done` is (about to be) released
    ABANDONED,  // the worker gave up: render() drops it and marks it RELEASED
    RELEASED,   // render() will never touch it again
  };

  explicit Voice(std::vector<double> samples_in) : samples(std::move(samples_in)) {}

  const std::vector<double> samples;
  // Every change of state is a compare-exchange or a store with release, read with acquire: the
  // side that sees DONE, FAILED or RELEASED also sees everything written to the voice before it.
  std::atomic<int> state{QUEUED};
  std::binary_semaphore done{0};  // released once on DONE or FAILED, never otherwise

  // Written by render() before DONE; read by the worker after acquiring `done`. Steady clock.
  std::int64_t last_sample_dac_ns = 0;

  // Mixer bookkeeping.
  std::size_t position = 0;      // render() only
  Voice* next_queued = nullptr;  // queue() / render()
  Voice* next_active = nullptr;  // render() only
};

class Mixer {
 public:
  static constexpr std::size_t MAX_FRAMES = 4096;  // per render(); larger requests are split

  explicit Mixer(Stats& stats) : stats_(stats) {}
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  void queue(Voice& voice);

  // Fills `out` with the sum of the active voices, clamped to full scale. `dac_ns` is the
  // moment out[0] reaches the DAC, on the steady clock.
  // A voice starts at out[0] of the first buffer after it was queued: the soonest it can be
  // heard. (Placing each note at its request time plus a constant delay would even out the
  // callbacks' bursts, but costs every note the longest wait: latency comes first.)
  void render(float* out, std::size_t frames, std::int64_t dac_ns) noexcept;

  // True when the voice left the mixer unplayed; render() may still hold it until RELEASED.
  // False when it finished or failed first, in which case `done` is released.
  static bool abandon(Voice& voice);

  // After the output died: every voice still queued or playing becomes FAILED (its worker is
  // woken) and abandoned ones become RELEASED. REQUIRES: no render() running or to come on
  // the voices held so far.
  void fail_all_queued();

 private:
  void adopt_queued() noexcept;
  void mix(double* sum, std::size_t frames, std::int64_t dac_ns) noexcept;

  Stats& stats_;
  std::atomic<Voice*> queued_{nullptr};  // LIFO stack of voices not yet seen by render()
  Voice* active_ = nullptr;              // render() only
  double sum_[MAX_FRAMES] = {};          // render() only: the double-precision mix before clamping
};

}  // namespace tone
