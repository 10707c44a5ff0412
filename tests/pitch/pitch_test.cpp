/*
 * Checks the note table, the MIDI numbers and the frequencies against fixed values and against one
 * another. Each test builds a table of its own with generate_notes, so no state passes between
 * them. WHITE_KEYS is judged by its exact order, NOTE_FREQS by its size, its keys and the
 * frequency under each.
 */
#include "pitch/pitch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>

namespace {

struct NoteCase {
  const char* note;
  int midi;
  double freq;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in NoteCase's namespace;
// without it a failing case would be shown as raw bytes.
void PrintTo(const NoteCase& c, std::ostream* out) {
  *out << c.note << ": MIDI " << c.midi << ", " << c.freq << " Hz";
}

class KnownNotes : public ::testing::TestWithParam<NoteCase> {};

TEST_P(KnownNotes, MidiNumberAndFrequency) {
  const NoteCase& c = GetParam();
  const pitch::NoteTable table = pitch::generate_notes();
  EXPECT_EQ(pitch::note_to_midi(c.note), c.midi);
  ASSERT_TRUE(table.NOTE_FREQS.contains(c.note));
  // The tolerance is half a unit in the fourth decimal, to which the expected values are rounded.
  EXPECT_NEAR(table.NOTE_FREQS.at(c.note), c.freq, 0.00005) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Pitch, KnownNotes,
                         ::testing::Values(NoteCase{"A4", 69, 440.0}, NoteCase{"A3", 57, 220.0},
                                           NoteCase{"C4", 60, 261.6256}, NoteCase{"C3", 48, 130.8128},
                                           NoteCase{"C#3", 49, 138.5913}, NoteCase{"C6", 84, 1046.5023},
                                           NoteCase{"A#5", 82, 932.3275}, NoteCase{"B5", 83, 987.7666}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so C#3
                           // becomes Csharp3.
                           return std::regex_replace(info.param.note, std::regex("#"), "sharp");
                         });

TEST(Pitch, OctaveAnchorsAreExact) {
  // A real division of the exponent keeps the octaves of A exact; an integer one would not.
  const pitch::NoteTable table = pitch::generate_notes();
  EXPECT_EQ(table.NOTE_FREQS.at("A4"), 440.0);
  EXPECT_EQ(table.NOTE_FREQS.at("A3"), 220.0);
  EXPECT_EQ(table.NOTE_FREQS.at("A5"), 880.0);
}

TEST(Pitch, DefaultRangeIsC3ToC6) {
  const pitch::NoteTable table = pitch::generate_notes();
  const std::vector<pitch::NoteName> naturals = {"C3", "D3", "E3", "F3", "G3", "A3", "B3", "C4", "D4", "E4", "F4",
                                                 "G4", "A4", "B4", "C5", "D5", "E5", "F5", "G5", "A5", "B5", "C6"};
  EXPECT_EQ(table.WHITE_KEYS, naturals);
  EXPECT_EQ(table.WHITE_KEYS[11], "G4");
  // Three octaves of 12 keys and the closing C: 3 * 12 + 1 = 37.
  EXPECT_EQ(table.NOTE_FREQS.size(), 37u);
  EXPECT_FALSE(table.NOTE_FREQS.contains("C#6"));
  for (const auto& [name, freq] : table.NOTE_FREQS) {
    EXPECT_EQ(name.find("E#"), std::string::npos);
    EXPECT_EQ(name.find("B#"), std::string::npos);
  }
}

TEST(Pitch, MidiNumbersRunWithoutGap) {
  const pitch::NoteTable table = pitch::generate_notes();
  std::vector<int> midis;
  for (const auto& [name, freq] : table.NOTE_FREQS) {
    midis.push_back(pitch::note_to_midi(name));
    EXPECT_DOUBLE_EQ(freq, pitch::midi_to_freq(midis.back())) << name;
  }
  std::sort(midis.begin(), midis.end());
  // Sorted, the numbers must be 48, 49 and so on up to 84; a gap or a duplicate shifts those after
  // it.
  for (std::size_t i = 0; i < midis.size(); ++i) EXPECT_EQ(midis[i], 48 + static_cast<int>(i));
}

TEST(Pitch, OneOctaveIsClosedByTheCAbove) {
  const pitch::NoteTable table = pitch::generate_notes(3, 1);
  const std::vector<pitch::NoteName> naturals = {"C3", "D3", "E3", "F3", "G3", "A3", "B3", "C4"};
  EXPECT_EQ(table.WHITE_KEYS, naturals);
  EXPECT_EQ(table.NOTE_FREQS.size(), 13u);
  EXPECT_FALSE(table.NOTE_FREQS.contains("C#4"));
}

TEST(Pitch, HighestAllowedRangeEndsOnC9) {
  const pitch::NoteTable table = pitch::generate_notes(7, 2);
  // Octaves 7 and 8 are closed by C9, whose number is (9 + 1) * 12 = 120.
  EXPECT_EQ(table.WHITE_KEYS.back(), "C9");
  EXPECT_EQ(pitch::note_to_midi("C9"), 120);
}

}  // namespace
