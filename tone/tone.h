// Tone output: half-second sine notes, each computed and waited for on a note worker of its own,
// all mixed into one long-lived audio stream on the default output device.
//
// Thread safety: play_note and the Player's lifetime belong to the UI thread; workers and the
// audio callback never touch a widget or a setting.
#pragma once

#include <QProperty>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tone {

inline constexpr int SAMPLE_RATE = 44100;
inline constexpr double DURATION = 0.5;
inline constexpr std::size_t NOTE_FRAMES = static_cast<std::size_t>(SAMPLE_RATE * DURATION);  // 22050
// The output stream stays open while notes come and is closed after this long without any, so
// that an idle instrument costs no CPU and lets the audio device sleep.
inline constexpr std::chrono::milliseconds IDLE_CLOSE{30000};

// volume * sin(2 pi freq k / SAMPLE_RATE) for k = 0 .. NOTE_FRAMES - 1, in double precision.
// No envelope: the note starts at phase 0 and stops after its last sample.
std::vector<double> make_samples(double freq, double volume);

class AudioOutput;

// When a played note reached the output, for the benchmark, in steady-clock nanoseconds. (The
// output keeps time on a clock of its own; the callback's own reading of it converts.)
struct NoteTiming {
  std::int64_t requested_ns = 0;         // play_note called
  std::int64_t picked_up_ns = 0;         // the audio callback that mixed the first sample began
  std::int64_t first_sample_dac_ns = 0;  // that sample reaches the device
};

// Owns the audio output and every running note worker. Created once at start-up.
class Player {
 public:
  // Starts opening the audio library (not yet a stream) in the background. If it fails,
  // `error()` says why and the program should stop. Tests shorten `idle_close`.
  explicit Player(std::chrono::milliseconds idle_close = IDLE_CLOSE);
  // close(); if that could not finish, leaves the process at once (exit status 0), since
  // PortAudio still holds the output: a stalled sound server cannot hold the process.
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Waits for the audio library to be up; "" if it is, else why not.
  const std::string& error();
  AudioOutput& output() { return *output_; }

  // UI thread: starts a note worker for `freq` at `volume`.
  void start_note(double freq, double volume);
  // Blocks until every worker started so far has ended.
  void wait_for_notes();
  // Waits for every running note to finish playing (each gives up on a stalled output within
  // its bound), then closes the output. False if the output could not be closed within
  // AudioOutput::CLOSE_BOUND; the Player must then not be destroyed.
  bool close();
  std::size_t running_notes();
  // The benchmark's view: every note played whole from now on leaves its timing here.
  void record_timings(bool on);
  std::vector<NoteTiming> take_timings();

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> ended{false};
  };
  void reap_ended_workers();

  std::unique_ptr<AudioOutput> output_;
  std::mutex workers_mutex_;  // UI thread and destructor only; workers just set `ended`
  std::list<Worker> workers_;
  std::atomic<bool> recording_{false};
  std::mutex timings_mutex_;
  std::vector<NoteTiming> timings_;
};

// Reads `current_volume` now, on the UI thread, and starts a note worker with it. Returns at once.
void play_note(Player& player, const QProperty<double>& current_volume, double freq);

// The note worker: compute, hand to the output, wait until the last sample has been played.
// Reports a failure as one line on standard error. Returns whether the note was played whole,
// and when it reached the output (requested_ns left 0).
bool _play(AudioOutput& output, double freq, double volume, NoteTiming& timing);

}  // namespace tone
