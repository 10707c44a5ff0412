#include "tone/stats.h"

namespace tone {

Stats::Snapshot Stats::snapshot() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  Snapshot s;
  s.callbacks = callbacks_.load(relaxed);
  s.underflows = underflows_.load(relaxed);
  s.frames_mixed = frames_mixed_.load(relaxed);
  s.voices_finished = voices_finished_.load(relaxed);
  s.busy_ns = busy_ns_.load(relaxed);
  s.max_callback_gap_s = static_cast<double>(max_callback_gap_ns_.load(relaxed)) / 1e9;
  s.dropouts = dropouts_.load(relaxed);
  s.frames_per_buffer = frames_per_buffer_.load(relaxed);
  s.buffers = buffers_.load(relaxed);
  s.first_callback_ns = first_callback_ns_.load(relaxed);
  s.first_callback_frames_mixed = first_callback_frames_mixed_.load(relaxed);
  s.in_graph = in_graph_.load(relaxed);
  s.rate = rate_.load(relaxed);
  return s;
}

void Stats::stream_opened(unsigned long frames_per_buffer, int buffers, bool in_graph, double rate) {
  constexpr auto relaxed = std::memory_order_relaxed;
  in_graph_.store(in_graph, relaxed);
  rate_.store(rate, relaxed);
  frames_per_buffer_.store(frames_per_buffer, relaxed);
  buffers_.store(buffers, relaxed);
  // No stream runs now, so nothing else writes these meanwhile.
  frames_mixed_at_open_.store(frames_mixed_.load(relaxed), relaxed);
  first_callback_frames_mixed_.store(0, relaxed);
  last_callback_ns_.store(0, relaxed);
  first_callback_ns_.store(0, relaxed);
}

void Stats::callback(std::int64_t began_ns, std::int64_t ended_ns, bool underflow, bool dropout) noexcept {
  constexpr auto relaxed = std::memory_order_relaxed;
  if (underflow) underflows_.fetch_add(1, relaxed);
  if (dropout) dropouts_.fetch_add(1, relaxed);
  // One stream's audio thread writes these at a time, so load-then-store loses nothing; but for
  // a lost stream whose callback still runs beside the next one's, when a gap may be misread:
  // a figure, never the sound.
  const std::int64_t last = last_callback_ns_.exchange(began_ns, relaxed);
  if (last == 0) {
    first_callback_ns_.store(began_ns, relaxed);
    first_callback_frames_mixed_.store(frames_mixed_.load(relaxed) - frames_mixed_at_open_.load(relaxed), relaxed);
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
