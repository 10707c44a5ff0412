/*
 * Turns note names into frequencies in two steps, name to MIDI number and MIDI number to Hz, and
 * runs both for each natural and sharp while building the table octave by octave. The constant
 * tables supply the semitones, the order of the naturals and their sharps.
 */
#include "pitch/pitch.h"

#include <cmath>

namespace pitch {

const std::map<std::string, int, std::less<>> note_map = {
    {"C", 0},  {"C#", 1}, {"D", 2},  {"D#", 3}, {"E", 4},   {"F", 5},
    {"F#", 6}, {"G", 7},  {"G#", 8}, {"A", 9},  {"A#", 10}, {"B", 11},
};

const std::array<std::string_view, 7> white_notes = {"C", "D", "E", "F", "G", "A", "B"};

const std::map<std::string, std::string, std::less<>> black_notes = {
    {"C", "C#"}, {"D", "D#"}, {"F", "F#"}, {"G", "G#"}, {"A", "A#"},
};

int note_to_midi(std::string_view note) {
  const int octave = note.back() - '0';
  const std::string_view pitch_class = note.substr(0, note.size() - 1);
  // C4 gives 12 * (4 + 1) + 0 = 60 and A4 gives 69. The lookup is dereferenced unchecked, so the
  // class must be in note_map.
  return 12 * (octave + 1) + note_map.find(pitch_class)->second;
}

double midi_to_freq(int midi) {
  return 440.0 * std::pow(2.0, (midi - 69) / 12.0);
}

NoteTable generate_notes(int start_octave, int octaves) {
  NoteTable table;
  auto enter = [&table](const std::string& name) { table.NOTE_FREQS.emplace(name, midi_to_freq(note_to_midi(name))); };
  const int last_octave = start_octave + octaves - 1;
  for (int octave = start_octave; octave <= last_octave; ++octave) {
    const std::string digit(1, static_cast<char>('0' + octave));
    for (std::string_view letter : white_notes) {
      const std::string natural = std::string(letter) + digit;
      table.WHITE_KEYS.push_back(natural);
      enter(natural);
      if (auto sharp = black_notes.find(letter); sharp != black_notes.end()) enter(sharp->second + digit);
    }
  }
  // With the defaults last_octave is 5, so C6 closes the table at 22 white keys and 37
  // frequencies.
  const std::string closing_c = "C" + std::string(1, static_cast<char>('0' + last_octave + 1));
  table.WHITE_KEYS.push_back(closing_c);
  enter(closing_c);
  return table;
}

}  // namespace pitch
