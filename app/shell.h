// The application shell: opens the display, builds every object the other subsystems share and
// owns them until the process ends.
//
// Thread safety: all of it belongs to the UI thread.
#pragma once

#include <QApplication>
#include <QProperty>
#include <QSlider>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "arc/arc.h"
#include "pitch/pitch.h"
#include "tone/tone.h"

namespace app {

inline constexpr int WINDOW_WIDTH = arc::CANVAS_WIDTH;  // opens as wide as the canvas
inline constexpr int WINDOW_HEIGHT = 480;

// Everything start-up creates. Built once by start_up, never rebuilt.
struct Instrument {
  pitch::NoteTable notes;  // WHITE_KEYS and NOTE_FREQS
  // Every circle: its note, frequency, colour and disc. Declared before `root`, so it outlives the
  // canvas that paints it.
  arc::Circles circles;
  QProperty<int> current_octave{4};       // shown only: no note depends on it
  QProperty<double> current_volume{0.4};  // linear amplitude 0..1, read when a note starts
  // Declared after the settings, so that the sliders bound to them go first.
  std::unique_ptr<QWidget> root;     // a QMainWindow: screen readers announce it as a window
  QSlider* octave_slider = nullptr;  // 2..6, top is 6
  QSlider* volume_slider = nullptr;  // hundredths of current_volume
  arc::Canvas* canvas = nullptr;
  tone::Player* player = nullptr;  // outlives the window

  // For tests and the benchmark: what a press ends in. Unset, start_up makes it tone::play_note
  // on `player` with `current_volume`; a test may set it first to see which notes were asked for.
  std::function<void(double freq)> play_note;
};

// Reads the command line before any display is opened: --help and --version print to standard
// output, and anything neither ours nor one of Qt's own options (-platform name, ...) is one line
// on standard error. Returns the exit status when the program is to stop there (0, or 2 for a
// command line it cannot use); nullopt to go on, with argv left for QApplication to take its
// options from.
std::optional<int> read_command_line(int argc, char** argv);

// The QApplication. When no window can be opened (no display) the process exits with status 1
// after one line on standard error, instead of Qt's abort and core dump.
std::unique_ptr<QApplication> open_display(int& argc, char** argv);

// The start-up sequence: builds the pitch table, the window, the settings, the sliders, the table
// of circles and the canvas that paints it, binds the pointer and key handlers, and shows the
// window. Program starts the instrument through it, and so do the tests and the benchmark.
// REQUIRES: a QApplication exists, and `player` or `play_note` is set.
void start_up(Instrument& instrument);

// The program as a player starts it: the output, and the window bound to it.
struct Program {
  // Starts the audio library (in the background) and the instrument with its window shown. The
  // window answers while the library starts, however long that takes; if it cannot start, its
  // line is printed, the window goes and the application's event loop ends with status 1.
  // REQUIRES: a QApplication exists, and outlives this.
  Program();

  // Destroyed after the window: closing hides the window at once, then the sounding notes play
  // to their end.
  tone::Player player;
  Instrument instrument;
};

}  // namespace app
