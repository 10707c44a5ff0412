// Pitch model: note names, MIDI numbers and the equal-tempered pitch table (A4 = 440 Hz).
// Pure C++, no toolkit: built once at start-up and read-only afterwards.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pitch {

// A note name is a pitch class followed by one octave digit: "C3", "F#4", "C6".
using NoteName = std::string;

extern const std::map<std::string, int, std::less<>> note_map;             // class -> semitone above C
extern const std::array<std::string_view, 7> white_notes;                  // C D E F G A B
extern const std::map<std::string, std::string, std::less<>> black_notes;  // letter -> its sharp; none for E, B

struct NoteTable {
  std::vector<NoteName> WHITE_KEYS;                    // naturals, lowest first
  std::map<NoteName, double, std::less<>> NOTE_FREQS;  // naturals and sharps -> Hz
};

// REQUIRES: `note` is a name that generate_notes forms (valid class, one octave digit).
int note_to_midi(std::string_view note);

double midi_to_freq(int midi);  // 440 * 2^((midi - 69) / 12), in double precision

// `octaves` whole octaves from `start_octave`, closed by the C above them.
// REQUIRES: octaves >= 1 and start_octave + octaves <= 9, so that every octave is one digit.
NoteTable generate_notes(int start_octave = 3, int octaves = 3);

}  // namespace pitch
