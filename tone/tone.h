// Tone output: half-second sine notes, each computed and waited for on a note worker of its own,
// all mixed into one long-lived audio stream on the default output device.
//
// Thread safety: play_note and the Player's lifetime belong to the UI thread; workers and the
// audio callback never touch a widget or a setting. The other Player methods may be called
// from any thread.
#pragma once

#include <QProperty>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "tone/options.h"
#include "tone/stats.h"

namespace tone {

class AudioOutput;

// Owns the audio output and every running note worker. Created once at start-up.
class Player {
 public:
  // Starts the audio library (not yet a stream) in the background. If it fails, `error()` and
  // `when_started` say why and the program should stop.
  explicit Player(const Options& options = {});
  // close(); if that could not finish, leaves the process at once, since PortAudio still holds
  // the output: a stalled sound server or a library still starting cannot hold the process. A
  // library still starting held nothing yet (exit status 0, quietly); past its start, one line
  // says the output could not be closed, and the exit status is 1.
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Without waiting: `call` gets "" once the audio library is up, or one line saying why it
  // could not start, on the output's thread, or on this one at once if the start is over already.
  void when_started(std::function<void(const std::string& error)> call);

  // Starts a note worker for `freq` at `volume` and returns at once.
  void start_note(double freq, double volume);
  // A note is likely soon: gets the output ready in the background, so that the first note
  // after a pause need not wait for it. Returns at once; cheap to call often.
  void prepare();
  // True while someone is at the instrument (its window is active): the output is got ready and
  // kept open however long no note comes. False lets it close once idle for the options'
  // `idle_close`, counted from the last note or from now, whichever is later. Returns at once.
  void hold_open(bool held);
  // Waits for every sounding note to finish (each gives up on a stalled output within its
  // bound), then closes the output. False if that could not finish in time; the Player must
  // then not be destroyed. ~Player calls it, so an owner need not.
  bool close();

  // For tests and the benchmark.
  const std::string& error();  // waits for the library's start: what when_started would get
  void wait_for_notes();       // blocks until every worker started so far has ended
  std::size_t running_notes();
  bool stream_open();
  Stats& stats();

 private:
  struct Workers;
  std::unique_ptr<AudioOutput> output_;
  std::unique_ptr<Workers> workers_;
};

// UI thread: reads `current_volume` now and starts a note worker with it. Returns at once.
void play_note(Player& player, const QProperty<double>& current_volume, double freq);

}  // namespace tone
