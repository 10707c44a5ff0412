// The first notes of fresh starts: of the program (a new output and window, nothing played
// before in them) and of a new reference stream (a new process, its stream opened by its first
// note).
#pragma once

#include <string>

#include "bench/harness.h"

namespace bench {

// Ten fresh starts, each the first ten notes of the program and then of a new reference stream,
// whole or not. The first of the ten is the bench's output as it is: call with a fresh one (the
// benchmark's first playing on this server, or start_afresh()). The figures are named after
// `part` ("" or a scenario's name and "_").
void first_notes(Bench& bench, const std::string& part);

}  // namespace bench
