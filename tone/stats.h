// What the output has done, in one place: the figures the benchmark prints and the tests check.
// Production code only writes them; nothing in the sound path reads them back. Each is kept only
// while a test or a benchmark figure reads it (docs/testing.md, docs/performance.md): the callback
// counts, the dropouts and the callback gaps judge a run; busy time is the benchmark's callback
// load; the first callback's time and mix show that a note which opened a stream is in its first
// buffer.
//
// Thread safety: writers are the audio callback (a few relaxed atomic adds and the clock reads
// it takes anyway, no lock) and the output's owner thread; readers are any thread. Every
// counter is relaxed: each is read on its own, as a figure, never to order other memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tone {

class Stats {
 public:
  struct Snapshot {
    std::uint64_t callbacks = 0;
    std::uint64_t underflows = 0;  // callbacks the host flagged as having run dry before them
    std::uint64_t frames_mixed = 0;
    std::uint64_t voices_finished = 0;
    std::int64_t busy_ns = 0;       // time spent inside callbacks
    double max_callback_gap_s = 0;  // longest time between two callback starts of one stream
    // Dropouts the output saw on the wall clock, flagged or not (see dropouts.h): one for each
    // 100 ms window in which the output ran dry.
    std::uint64_t dropouts = 0;
    unsigned long frames_per_buffer = 0;  // of the last stream opened; 0: the graph's quantum
    int buffers = 0;                      // in flight, of the last stream opened
    std::int64_t first_callback_ns = 0;   // the start of the last stream's first callback; 0 until it comes
    std::uint64_t first_callback_frames_mixed = 0;  // note frames the last stream's first callback mixed
    bool in_graph = false;  // the last stream opened plays in PipeWire's graph (graph.h)
    double rate = 0;        // frames a second the last stream opened plays now
  };
  Snapshot snapshot() const;

  // Writers.
  // Owner thread, before the stream starts; restarts the gap measurement.
  void stream_opened(unsigned long frames_per_buffer, int buffers, bool in_graph, double rate);
  // Audio thread, at the end of each callback; after the mix, which calls mixed().
  void callback(std::int64_t began_ns, std::int64_t ended_ns, bool underflow, bool dropout) noexcept;
  void mixed(std::uint64_t frames, std::uint64_t voices_finished) noexcept;
  void rate_changed(double rate) noexcept { rate_.store(rate, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> callbacks_{0};
  std::atomic<std::uint64_t> underflows_{0};
  std::atomic<std::uint64_t> frames_mixed_{0};
  std::atomic<std::uint64_t> frames_mixed_at_open_{0};
  std::atomic<std::uint64_t> voices_finished_{0};
  std::atomic<std::int64_t> busy_ns_{0};
  std::atomic<std::int64_t> last_callback_ns_{0};  // 0: none yet on this stream
  std::atomic<std::int64_t> first_callback_ns_{0};
  std::atomic<std::uint64_t> first_callback_frames_mixed_{0};
  std::atomic<std::int64_t> max_callback_gap_ns_{0};
  std::atomic<std::uint64_t> dropouts_{0};
  std::atomic<unsigned long> frames_per_buffer_{0};
  std::atomic<int> buffers_{0};
  std::atomic<bool> in_graph_{false};
  std::atomic<double> rate_{0};
};

}  // namespace tone
