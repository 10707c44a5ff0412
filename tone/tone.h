// Tone output: half-second sine notes, each computed and waited for on a note worker of its own,
// all mixed into one long-lived audio stream on the default output device.
//
// Thread safety: play_note and the Player's lifetime belong to the UI thread; workers and the
// audio callback never touch a widget or a setting. The other Player methods may be called
// from any thread.
#pragma once

#include <QProperty>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "tone/buffering.h"
#include "tone/core.h"
#include "tone/stats.h"

namespace tone {

// The output stream stays open while notes come and is closed after this long without any, so
// that an idle instrument costs no CPU and lets the audio device sleep.
inline constexpr std::chrono::milliseconds IDLE_CLOSE{30000};

class AudioOutput;

// Owns the audio output and every running note worker. Created once at start-up.
class Player {
 public:
  // Starts opening the audio library (not yet a stream) in the background. If it fails,
  // `error()` says why and the program should stop. Tests shorten `idle_close`, `calm`, the
  // clean playing after which the buffering steps down, and `start_span`, the playing on the
  // start notch (see buffering.h).
  explicit Player(std::chrono::milliseconds idle_close = IDLE_CLOSE,
                  Clock::duration calm = BufferingPolicy::FIRST_CALM,
                  Clock::duration start_span = BufferingPolicy::START_SPAN);
  // close(); if that could not finish, leaves the process at once (exit status 0), since
  // PortAudio still holds the output: a stalled sound server cannot hold the process.
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Waits for the audio library to be up; "" if it is, else one line saying why not.
  const std::string& error();
  // The same without waiting, for the UI thread: `call` runs once with that outcome, on the
  // output's owner thread when the library's start ends (it must not call back into the Player
  // and should only hand the outcome on), or at once on the calling thread if it has ended.
  void when_started(std::function<void(const std::string& error)> call);

  // Starts a note worker for `freq` at `volume` and returns at once.
  void start_note(double freq, double volume);
  // A note is likely soon: gets the output ready in the background, so that the first note
  // after a pause need not wait for it. Returns at once; cheap to call often.
  void prepare();
  // Blocks until every worker started so far has ended.
  void wait_for_notes();
  std::size_t running_notes();
  bool stream_open();
  // Waits for every sounding note to finish (each gives up on a stalled output within its
  // bound), then closes the output. False if that could not finish in time; the Player must
  // then not be destroyed. ~Player calls it, so an owner need not.
  bool close();

  Stats& stats();

 private:
  struct Workers;
  std::unique_ptr<AudioOutput> output_;
  std::unique_ptr<Workers> workers_;
};

// UI thread: reads `current_volume` now and starts a note worker with it. Returns at once.
void play_note(Player& player, const QProperty<double>& current_volume, double freq);

}  // namespace tone
