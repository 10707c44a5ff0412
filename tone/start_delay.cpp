#include "tone/start_delay.h"

#include <algorithm>

namespace tone {

std::size_t StartDelay::bin_of(std::int64_t ns) noexcept {
  const std::int64_t bin = (std::max<std::int64_t>(0, ns) + BIN_NS - 1) / BIN_NS;
  return static_cast<std::size_t>(std::min<std::int64_t>(bin, std::tuple_size_v<Histogram> - 1));
}

std::int64_t StartDelay::quantile(const Histogram& histogram, std::uint64_t seen, double q) noexcept {
  const auto beyond = static_cast<std::uint64_t>(static_cast<double>(seen) * (1 - q));
  std::uint64_t above = 0;
  std::size_t bin = histogram.size();
  while (bin > 0) {
    above += histogram[--bin];
    if (above > beyond) break;
  }
  return static_cast<std::int64_t>(bin) * BIN_NS;
}

void StartDelay::on_callback(std::int64_t began_ns, std::int64_t buffer_dac_ns, bool ran_dry) noexcept {
  if (first_began_ns_ == 0) first_began_ns_ = began_ns;
  now_ns_ = began_ns;
  const std::int64_t last = last_began_ns_;
  last_began_ns_ = ran_dry || began_ns - first_began_ns_ < PRIMING_NS ? 0 : began_ns;
  if (last == 0 || last_began_ns_ == 0) return;
  const std::int64_t need = buffer_dac_ns - last + PREPARE_NS;
  ++needs_[bin_of(need)];
  ++seen_;
  // Early on the quantile is the maximum, and it must follow every new burst at once; later it
  // moves little, and reading it now and then keeps the callback's cost flat.
  if (seen_ < RECOMPUTE_EVERY || seen_ % RECOMPUTE_EVERY == 0 || need > delay_ns()) recompute();
}

void StartDelay::on_arrivals(std::size_t count) noexcept {
  if (now_ns_ - moment_ns_ >= MOMENT_NS) {
    moment_ns_ = now_ns_;
    arrived_ = taught_ = 0;
  }
  arrived_ += count;
  if (arrived_ <= CHORD_MAX) return;
  storm_until_ns_ = now_ns_ + STORM_TAIL_NS;
  for (; taught_ > 0; --taught_, --notes_seen_) --note_needs_[taught_bins_[taught_ - 1]];
  recompute();
}

void StartDelay::on_note(std::int64_t need_ns) noexcept {
  if (last_began_ns_ == 0) return;  // priming, or just after a dropout: the note waited on that
  if (now_ns_ < storm_until_ns_) return;
  const std::size_t bin = bin_of(need_ns);
  ++note_needs_[bin];
  ++notes_seen_;
  if (taught_ < taught_bins_.size()) taught_bins_[taught_++] = bin;
  if (need_ns > delay_ns()) recompute();
}

void StartDelay::recompute() noexcept {
  const std::int64_t delay = std::max(quantile(needs_, seen_, QUANTILE), quantile(note_needs_, notes_seen_, NOTE_QUANTILE));
  delay_ns_.store(std::min(delay, ceiling_ns_), std::memory_order_relaxed);
}

}  // namespace tone
