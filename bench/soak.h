// An hour of play: the real window played at a player's pace for `length` on one private sound
// server, in phrases of a run at 8 notes a second, chords and single notes, each followed by timed
// notes. Prints, prefixed with the route's name: soak_minutes; soak_heard_ms_p99_first and _last
// and soak_inserted_gaps_first and _last (the first and the last ten minutes, or thirds of a
// shorter soak); soak_rss_growth_mb (resident memory at the end less after the first minute);
// soak_threads_max and soak_fds_max (what the process held at most).
#pragma once

#include <chrono>

#include "tests/support/sound_server.h"

namespace bench {

// Makes the process's QApplication itself: call in a process of its own, one server per process.
// With `in_graph`, the program plays inside PipeWire's graph, held at 44100 Hz so that its notes
// are judged bit for bit, and the figures are prefixed pipewire_graph_ (REQUIRES: the process
// started with PipeWire's JACK library in front, tone/graph.h).
void soak(support::Server kind, bool in_graph, std::chrono::seconds length, int argc, char** argv);

}  // namespace bench
