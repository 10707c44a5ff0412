// The scenarios every route plays: the program's timed notes and a reference's in turn, quiet,
// with a core kept busy, with another client holding the server at a small quantum, and with
// every core busy.
#pragma once

#include <chrono>

#include "bench/harness.h"

namespace bench {

// Opens the route's reference stream (a plain PortAudio stream, or a plain JACK client where the
// bench plays in the graph) and plays each scenario for `length` beside it: quiet, busy,
// small_quantum, all_busy. Per scenario `<s>_heard_ms_median`, `_p99`, `_inserted_gaps`, the
// reference's as `<s>_ref_...`, the output's buffering and `<s>_evenness_ms`. No scenario if the
// reference cannot be opened (a comment line says why).
void play_scenarios(Bench& bench, std::chrono::seconds length);

}  // namespace bench
