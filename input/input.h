// Input: a left-button press on the canvas plays the nearest circle; a key press anywhere in
// the window plays the note the key table gives for the typed character. Both end in the same
// two actions: play the note, flash its circle. On a touchscreen every finger that goes down on
// the canvas plays as a left press does, so several fingers play a chord; assistive technology
// presses a circle through the canvas's press hook, which plays it the same way.
//
// Thread safety: UI thread only. The handlers only look things up; the sound is made on a note
// worker, so they return at once.
#pragma once

#include <QKeyEvent>
#include <QMouseEvent>
#include <QTouchEvent>
#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "arc/arc.h"
#include "pitch/pitch.h"

namespace input {

// Typed character (lower case, UTF-8) -> note. Every entry names its own octave.
extern const std::map<std::string, pitch::NoteName, std::less<>> key_to_note;

// What the handlers read and act on, all owned by the shell. The circles are the canvas's table.
struct Targets {
  arc::Canvas& canvas;
  std::function<void(double freq)> play_note;  // starts the note and returns at once
};

// A press at `event.position()` in canvas coordinates. True if it played a note.
bool on_click(const Targets& targets, const QMouseEvent& event);

// Plays the circle nearest to each touch point that has just gone down on the canvas; points
// that move or stay play nothing. Returns how many notes it played.
int on_touch(const Targets& targets, const QTouchEvent& event);

// Plays `circle` and flashes it. False, doing nothing, for an unknown handle (0 included).
bool play_circle(const Targets& targets, int circle);

// What a player calls a circle: its note and the keys that play it, "A4 — key m",
// "C5 — keys . and q", or only "E3" where no key does. Empty for an unknown handle.
QString circle_label(const Targets& targets, int circle);

// Plays the circle of the note the key table gives. True if it played one.
bool on_key(const Targets& targets, const QKeyEvent& event);

// Binds on_click to left-button presses on the canvas, on_touch to touches on it and on_key to
// key presses anywhere in `window`, whichever of its widgets has the focus; gives the canvas
// circle_label as its circles' names and play_circle as their press action. The binding lives
// as long as the window.
void bind(Targets targets, QWidget& window);

}  // namespace input
