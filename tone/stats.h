// What the output has done, in one place: the figures the benchmark prints and the tests check.
// Production code only writes them; nothing in the sound path reads them back.
//
// Thread safety: writers are the audio callback (a few relaxed atomic adds and the clock reads
// it takes anyway, no lock), note workers and the stream's owner; readers are any thread. Every
// counter is relaxed: each is read on its own, as a figure, never to order other memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tone {

// When a played note reached the output, in steady-clock nanoseconds. (The output keeps time on
// a clock of its own; the callback's own reading of it converts.)
struct NoteTiming {
  std::int64_t requested_ns = 0;         // play_note called
  std::int64_t picked_up_ns = 0;         // the first audio callback that saw it began
  std::int64_t first_sample_dac_ns = 0;  // that sample reaches the device
};

class Stats {
 public:
  struct Snapshot {
    std::uint64_t callbacks = 0;
    std::uint64_t underflows = 0;  // callbacks the host flagged as having run dry before them
    std::uint64_t frames_mixed = 0;
    std::uint64_t voices_finished = 0;
    std::int64_t busy_ns = 0;           // time spent inside callbacks
    double max_callback_gap_s = 0;      // longest time between two callback starts of one stream
    double output_latency_s = 0;        // as the host reported it for the last stream opened
    // Callbacks that found the output had run dry lately, flagged or not (see buffering.h): each
    // dropout counts once for every callback of the 100 to 200 ms after it.
    std::uint64_t dropouts = 0;
    unsigned long frames_per_buffer = 0;  // of the last stream opened
    int buffers = 0;                      // in flight, of the last stream opened
    double start_delay_s = 0;             // from request to first sample, as last used
    std::uint64_t late_starts = 0;        // notes that could not start at request + delay
    std::int64_t first_callback_ns = 0;   // the start of the last stream's first callback; 0 until it comes
  };
  Snapshot snapshot() const;

  // While on, every note played whole leaves its timing, to be taken by take_timings().
  void record_timings(bool on) { recording_.store(on, std::memory_order_relaxed); }
  std::vector<NoteTiming> take_timings();

  // Writers.
  // Restarts the gap measurement.
  void stream_opened(double output_latency_s, unsigned long frames_per_buffer, int buffers);
  void callback(std::int64_t began_ns, std::int64_t ended_ns, bool underflow, bool dropout,
                std::int64_t start_delay_ns) noexcept;
  void mixed(std::uint64_t frames, std::uint64_t voices_finished, std::uint64_t late_starts) noexcept;
  void note_played(const NoteTiming& timing);

 private:
  std::atomic<std::uint64_t> callbacks_{0};
  std::atomic<std::uint64_t> underflows_{0};
  std::atomic<std::uint64_t> frames_mixed_{0};
  std::atomic<std::uint64_t> voices_finished_{0};
  std::atomic<std::int64_t> busy_ns_{0};
  std::atomic<std::int64_t> last_callback_ns_{0};  // 0: none yet on this stream
  std::atomic<std::int64_t> first_callback_ns_{0};
  std::atomic<std::int64_t> max_callback_gap_ns_{0};
  std::atomic<double> output_latency_s_{0};
  std::atomic<std::uint64_t> dropouts_{0};
  std::atomic<unsigned long> frames_per_buffer_{0};
  std::atomic<int> buffers_{0};
  std::atomic<std::int64_t> start_delay_ns_{0};
  std::atomic<std::uint64_t> late_starts_{0};
  std::atomic<bool> recording_{false};
  std::mutex timings_mutex_;  // never taken by the audio callback
  std::vector<NoteTiming> timings_;
};

}  // namespace tone
