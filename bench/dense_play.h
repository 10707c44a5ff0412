// Dense play, notes overlapping, with a core kept busy: what a long run does to the sound.
#pragma once

#include <chrono>

#include "bench/harness.h"

namespace bench {

// With another process keeping a core busy: a settling stretch of keys at 12.5 per second on an
// output that has only played the fresh starts' notes (settling_*), the output's buffering, a
// long run at that pace (run_notes, underflows, dropouts, inserted_gaps, max_callback_gap_ms),
// the rhythm as heard over `rhythm_notes` timed notes (heard_rhythm_spread_ms), and the most
// voices mixed at once without an underflow or a gap (callback_load_64,
// max_voices_without_underflow).
void dense_play(Bench& bench, std::chrono::seconds settling, std::chrono::seconds run, int rhythm_notes);

}  // namespace bench
