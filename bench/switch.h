// The desktop's default output switched under a playing program: how soon its notes are heard on
// the new one (tone/follow.h moves our links there), and whether a note played a while after the
// switch is heard there whole.
#pragma once

#include "bench/harness.h"

namespace bench {

// Ten switches of the default sink, back and forth between the test's sink and the headphones,
// the window active: each timed from the moment the switch is asked for to the first sample of
// sound on the new sink (default_switch_ms, its median, and _max), keys pressed meanwhile as a
// player keeps playing; then one timed note, at least half a second after the switch, heard whole there
// or counted in default_switch_missed.
// REQUIRES: a bench inside PipeWire's graph (join_graph) on a server made with headphones.
void default_switch(Bench& bench);

}  // namespace bench
