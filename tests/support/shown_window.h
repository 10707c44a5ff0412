// The real window, built by start_up and shown on the offscreen platform, for tests that drive it
// through Qt Test.
#pragma once

#include <gtest/gtest.h>

#include <QPoint>
#include <string>
#include <vector>

#include "app/shell.h"

namespace support {

// Starts the instrument as main does, waits until it can be painted on and makes it
// the active window, so key presses reach it. False if it never became exposed.
bool show_window(app::Instrument& in);

// A shown window whose notes are recorded in `played` instead of sounding. A fixture that wants
// real sound gives `in.player` (or its own `in.play_note`) in its constructor; SetUp then
// leaves it alone.
class ShownWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in.player && !in.play_note) in.play_note = [this](double freq) { played.push_back(freq); };
    ASSERT_TRUE(show_window(in));
  }

  double freq_of(const std::string& note) const { return in.notes.NOTE_FREQS.at(note); }
  int circle_of(const std::string& note) const;  // the circle that plays `note`; 0 if none
  bool is_white(int circle) const;
  int white_circles() const;
  QPoint in_window(QPoint canvas_point) const { return in.canvas->mapTo(in.root.get(), canvas_point); }

  app::Instrument in;
  std::vector<double> played;  // every note asked for, in order
};

}  // namespace support
