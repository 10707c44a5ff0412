// The timed notes: played by key (the program's) or asked of the reference, then found in the
// server's exact output (matching.h) and timed from their key to their first sample played.
//
// Thread safety: the benchmark's main thread, which runs Qt's events.
#pragma once

#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/matching.h"
#include "bench/reference.h"

namespace bench {

// The program's timed note is A4 at the window's volume (key m); see matching.h.
constexpr char TIMED_KEY = 'm';

// Between two timed notes: longer than a note, so that each is found by the silence before it,
// and uneven, so that the notes do not keep one phase against the callbacks.
constexpr int NOTE_SPACING_MS = 600, NOTE_JITTER_MS = 40;

// Plays `count` timed notes, NOTE_SPACING_MS + up to NOTE_JITTER_MS apart, the program's and,
// where there is a reference, the reference's in turn; starts each of the program's from the
// bench's own clock reading right before its key (a key click reaches play_note before it
// returns), each of the reference's from the child's (reference.h).
std::vector<TimedNote> play_timed(Bench& bench, int count, Reference* reference);

// Finds the notes played since play_timed began in what the server played (matching.h): bit for
// bit on a sink at the notes' own rate, else as converted notes.
void hear_timed(Bench& bench, std::vector<TimedNote>& notes);

// `count` notes on a plain reference stream that the first one opens: what a new stream costs
// on this server, opened for a note the way the program's output opens one. Empty if the stream
// cannot be opened (`why` says why).
std::vector<TimedNote> play_on_new_reference(Bench& bench, int count, std::string& why);

// A comment line for the notes of `heard` that were heard without their beginning or not at all.
void print_missing(Bench& bench, const char* what, const NotesHeard& heard);

}  // namespace bench
