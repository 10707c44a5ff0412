#include "tone/stats.h"


namespace tone {

Stats::Snapshot Stats::snapshot() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  return {callbacks_.load(relaxed),     underflows_.load(relaxed),
          frames_mixed_.load(relaxed),  voices_finished_.load(relaxed),
          busy_ns_.load(relaxed),       static_cast<double>(max_callback_gap_ns_.load(relaxed)) / 1e9,
          output_latency_s_.load(relaxed), dropouts_.load(relaxed),
          frames_per_buffer_.load(relaxed), buffers_.load(relaxed),
          first_callback_ns_.load(relaxed), first_callback_voices_.load(relaxed),
          in_graph_.load(relaxed),          rate_.load(relaxed)};
}

void Stats::stream_opened(double output_latency_s, unsigned long frames_per_buffer, int buffers, bool in_graph,
                          double rate) {
  in_graph_.store(in_graph, std::memory_order_relaxed);
  rate_.store(rate, std::memory_order_relaxed);
  output_latency_s_.store(output_latency_s, std::memory_order_relaxed);
  frames_per_buffer_.store(frames_per_buffer, std::memory_order_relaxed);
  buffers_.store(buffers, std::memory_order_relaxed);
  last_callback_ns_.store(0, std::memory_order_relaxed);
  first_callback_ns_.store(0, std::memory_order_relaxed);
}

void Stats::callback(std::int64_t began_ns, std::int64_t ended_ns, bool underflow, bool dropout,
                     std::size_t voices_arrived) noexcept {
  constexpr auto relaxed = std::memory_order_relaxed;
  if (underflow) underflows_.fetch_add(1, relaxed);
  if (dropout) dropouts_.fetch_add(1, relaxed);
  // While a stream runs only its audio thread writes these three, so load-then-store loses nothing.
  const std::int64_t last = last_callback_ns_.exchange(began_ns, relaxed);
  if (last == 0) {
    first_callback_ns_.store(began_ns, relaxed);
    first_callback_voices_.store(voices_arrived, relaxed);
  }
  if (last != 0 && began_ns - last > max_callback_gap_ns_.load(relaxed))
    max_callback_gap_ns_.store(began_ns - last, relaxed);
  busy_ns_.fetch_add(ended_ns - began_ns, relaxed);
  callbacks_.fetch_add(1, relaxed);
}

void Stats::mixed(std::uint64_t frames, std::uint64_t voices_finished) noexcept {
  frames_mixed_.fetch_add(frames, std::memory_order_relaxed);
  if (voices_finished) voices_finished_.fetch_add(voices_finished, std::memory_order_relaxed);
}

}  // namespace tone
