/*
 * Plays notes with known start times, then looks them up in the sound server's capture. play_timed
 * empties the capture and returns notes not yet matched to it; hear_timed must follow with no
 * other take_capture between, since it takes what was gathered since then and hands it to the
 * matcher with the notes. play_on_new_reference runs both halves itself.
 */
#include "bench/timed.h"

#include <QTest>
#include <cstdio>

#include "tone/core.h"

namespace bench {
namespace {

void pause_between_notes(Bench& bench) {
  // The remainder is 0 to 39, so the wait is 600 to 639 ms.
  QTest::qWait(NOTE_SPACING_MS + static_cast<int>(bench.random() % NOTE_JITTER_MS));
}

// The reference's answer to a note asked for during the pause after it: its own clock's times.
void take_answer(Reference& reference, TimedNote& note) {
  const Reference::Played played = reference.played();
  note.key_ns = played.asked_ns;
  note.callback_ns = played.started_ns;
}

}  // namespace

std::vector<TimedNote> play_timed(Bench& bench, int count, Reference* reference) {
  bench.server->take_capture();
  bench.server->take_witness();
  std::vector<TimedNote> notes;
  for (int i = 0; i < count; ++i) {
    TimedNote note;
    // With a reference, odd indexes are its notes: a count of 5 leaves the program 0, 2 and 4.
    // Without one, every note is the program's.
    note.reference = reference && i % 2 == 1;
    if (note.reference) {
      reference->play();
    } else {
      note.key_ns = tone::steady_now_ns();
      bench.press_key(TIMED_KEY);
    }
    pause_between_notes(bench);
    if (note.reference) take_answer(*reference, note);
    notes.push_back(note);
  }
  bench.player->wait_for_notes();
  return notes;
}

void hear_timed(Bench& bench, std::vector<TimedNote>& notes) {
  bench.server->capture_for(0.2);
  std::uint64_t first = 0;
  const std::vector<float> capture = bench.server->take_capture(&first);
  bench.server->take_witness();
  // `i` counts from the start of this capture, and `first` is where that start lies in the
  // server's own count.
  const PlayedAt played_ns = [&](std::size_t i) { return bench.server->played_ns(first + i); };
  const double volume = bench.in->current_volume.value();
  // A sink at another rate than the notes' hears them converted (the program's by its output).
  if (const int rate = bench.server->capture_format().rate; rate != tone::SAMPLE_RATE)
    find_converted(capture, {rate, volume, REFERENCE_VOLUME}, played_ns, notes);
  else
    find_timed(capture, note_samples(volume), note_samples(REFERENCE_VOLUME), played_ns, notes);
}

std::vector<TimedNote> play_on_new_reference(Bench& bench, int count, std::string& why) {
  bench.server->take_capture();
  bench.server->take_witness();
  Reference reference(bench.reference_program, true, bench.in_graph);
  std::vector<TimedNote> notes;
  for (int i = 0; i < count && reference.error().empty(); ++i) {
    TimedNote note;
    note.reference = true;
    reference.play();
    pause_between_notes(bench);
    take_answer(reference, note);
    notes.push_back(note);
  }
  // `why` is assigned on success too, which clears it; on failure the notes already played are
  // dropped unmatched.
  if (!(why = reference.error()).empty()) return {};
  hear_timed(bench, notes);
  return notes;
}

void print_missing(Bench& bench, const char* what, const NotesHeard& heard) {
  if (heard.headless)
    std::printf("# %s%s: %zu of %zu notes heard without their beginning (a gap counted for each, not timed)\n",
                bench.prefix.c_str(), what, heard.headless, heard.notes);
  // The count is what remains after the timed and the headless: 20 notes with 17 timed and 1
  // headless leave 2.
  if (!heard.missing.empty())
    std::printf(
        "# %s%s: %zu of %zu notes not found in the server's output (neither timed nor counted in the "
        "gaps):%s\n",
        bench.prefix.c_str(), what, heard.notes - heard.ms.size() - heard.headless, heard.notes, heard.missing.c_str());
}

}  // namespace bench
