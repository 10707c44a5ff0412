// The idle part: what the program and the server cost while the window is active and no note
// comes, the first note after such a pause, what the instrument and the server cost once the
// player has turned to another window, and a new plain stream's first note after the same pause.
#pragma once

#include <chrono>

#include "bench/harness.h"

namespace bench {

// A `pause` with the window active, what the program and the server cost over its last 30 s, the
// stream open and silent (active_silent_cpu_percent), then three notes
// (first_note_after_idle_heard_ms, first_note_after_idle_vs_next_ms); a `pause` with another
// window active, and what the instrument costs over `window` after it (idle_cpu_percent); a
// `pause` again and three notes on a new reference stream (ref_first_note_after_idle_*); what the
// server costs over `window` with the program there and its stream closed, less with the program
// gone (idle_server_cpu_percent); last, the program gone, what a plain stream open and silent and
// the server cost over 30 s (ref_active_silent_cpu_percent). Ends the bench's program: its window
// and output are gone after it.
// REQUIRES: `pause` at least 30 s.
void idle(Bench& bench, std::chrono::seconds pause, std::chrono::seconds window);

}  // namespace bench
