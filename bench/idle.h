// The idle part: the first note after a pause with the window active, what the instrument and
// the server cost once the player has turned to another window, and a new plain stream's first
// note after the same pause.
#pragma once

#include <chrono>

#include "bench/harness.h"

namespace bench {

// A `pause` with the window active, then three notes (first_note_after_idle_heard_ms,
// first_note_after_idle_vs_next_ms); a `pause` with another window active, and what the
// instrument costs over `window` after it (idle_cpu_percent); a `pause` again and three notes on
// a new reference stream (ref_first_note_after_idle_*); last what the server costs over `window`
// with the program there and its stream closed, less with the program gone
// (idle_server_cpu_percent). Ends the bench's program: its window and output are gone after it.
void idle(Bench& bench, std::chrono::seconds pause, std::chrono::seconds window);

}  // namespace bench
