#include "tone/start_delay.h"

#include <algorithm>

namespace tone {

void StartDelay::restart() noexcept {
  first_began_ns_ = 0;
  last_began_ns_ = 0;
  seen_ = 0;
  needs_.fill(0);
  delay_ns_.store(0, std::memory_order_relaxed);
}

void StartDelay::on_callback(std::int64_t began_ns, std::int64_t buffer_dac_ns, bool ran_dry) noexcept {
  if (first_began_ns_ == 0) first_began_ns_ = began_ns;
  const std::int64_t last = last_began_ns_;
  last_began_ns_ = ran_dry || began_ns - first_began_ns_ < PRIMING_NS ? 0 : began_ns;
  if (last == 0 || last_began_ns_ == 0) return;
  const std::int64_t need = std::max<std::int64_t>(0, buffer_dac_ns - last + PREPARE_NS);
  const auto bin = static_cast<std::size_t>(std::min<std::int64_t>((need + BIN_NS - 1) / BIN_NS, needs_.size() - 1));
  ++needs_[bin];
  ++seen_;
  // Early on the quantile is the maximum, and it must follow every new burst at once; later it
  // moves little, and reading it now and then keeps the callback's cost flat.
  if (seen_ < RECOMPUTE_EVERY || seen_ % RECOMPUTE_EVERY == 0 || BIN_NS * static_cast<std::int64_t>(bin) > delay_ns())
    recompute();
}

void StartDelay::recompute() noexcept {
  const auto beyond = static_cast<std::uint64_t>(static_cast<double>(seen_) * (1 - QUANTILE));
  std::uint64_t above = 0;
  std::size_t bin = needs_.size();
  while (bin > 0) {
    above += needs_[--bin];
    if (above > beyond) break;
  }
  delay_ns_.store(std::min<std::int64_t>(static_cast<std::int64_t>(bin) * BIN_NS, LONGEST_NS),
                  std::memory_order_relaxed);
}

}  // namespace tone
