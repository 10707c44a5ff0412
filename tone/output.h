// The audio output: one PortAudio stream on the default output device, opened by the first note
// that needs it and reopened by the next note after a failure, feeding the mixer's sum to the
// device. No PortAudio call is made on the UI thread after start-up.
//
// Thread safety: every method may be called from any worker at once. The audio callback takes
// no lock; `control_` serialises all PortAudio calls, which may block while the sound server
// is stalled, so callers only ever wait for it up to a deadline.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tone/mixer.h"

namespace tone {

using Clock = std::chrono::steady_clock;

// A mutex whose waiters give up at a deadline. (std::timed_mutex would do, but its timed lock
// is invisible to ThreadSanitizer here, which then reports every unlock as a fault.)
class DeadlineMutex {
 public:
  bool try_lock_until(Clock::time_point deadline);
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

class AudioOutput {
 public:
  // Frames per callback, and the output latency asked for: four such buffers in flight. With two
  // (11.6 ms) or three (17.4 ms), the desktop sound server, reached through ALSA's PulseAudio
  // plugin, let the stream run dry now and then: gaps of 4 buffers inside notes, seen on the
  // server's own output in 7 of 12 and 2 of 24 notes, and never flagged as an underflow by
  // PortAudio. With four (23.2 ms): none in 48 notes.
  static constexpr unsigned long FRAMES_PER_BUFFER = 256;
  static constexpr double SUGGESTED_LATENCY_S = 0.02;
  // How long closing may take before the process leaves without it.
  static constexpr std::chrono::milliseconds CLOSE_BOUND{500};
  // Silences the back ends' own console chatter and starts initialising PortAudio on a thread
  // of its own, so that the window need not wait for the device probing (about 90 ms here).
  // A stream left with nothing to play for `idle_close` is closed; the next note opens another.
  explicit AudioOutput(std::chrono::milliseconds idle_close);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Waits for the initialisation to end; "" if it succeeded.
  const std::string& init_error();

  // Makes sure a stream is running, then queues the voice on it. Returns "" on success or the
  // reason it could not, if the stream cannot be had before `give_up_at`. After a successful
  // submit the worker calls note_ended() once it is done with the voice, whatever the outcome.
  std::string submit(Voice& voice, Clock::time_point give_up_at);
  void note_ended();

  bool stream_open();  // whether a stream is open now; for tests and the benchmark

  // True once the running stream has stopped by itself (the sound server went away).
  bool stream_died() const { return stream_died_.load(std::memory_order_acquire); }

  // Keeps a voice that its worker abandoned until the callback has let go of it.
  void bury(std::unique_ptr<Voice> voice);

  // Stops and closes the stream and terminates PortAudio. False if that could not finish
  // within `bound` (a stalled sound server): PortAudio then still holds this object, so the
  // only safe way on is to leave the process without destroying it.
  bool close(std::chrono::milliseconds bound);

  const Mixer& mixer() const { return mixer_; }
  std::uint64_t underflows() const { return underflows_.load(std::memory_order_relaxed); }
  double output_latency() const { return output_latency_.load(std::memory_order_relaxed); }
  // The longest time between the starts of two callbacks of the running stream, in seconds.
  double max_callback_gap() const { return max_callback_gap_ns_.load(std::memory_order_relaxed) / 1e9; }
  // Callbacks so far, and the time spent in them, for the benchmark's load figure.
  std::uint64_t callbacks() const { return callbacks_.load(std::memory_order_relaxed); }
  std::int64_t busy_ns() const { return busy_ns_.load(std::memory_order_relaxed); }

 private:
  static int on_audio(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                      PaStreamCallbackFlags flags, void* self);
  static void on_stream_finished(void* self);

  // REQUIRES: control_ held.
  std::string open_stream();
  void discard_dead_stream();
  void close_stream();

  // Closes the stream once it has been idle for idle_close_; runs while a stream is open.
  void keep_until_idle();
  void stop_keeper();

  void reap_buried();

  DeadlineMutex control_;
  std::thread initialising_;  // holds control_ while PortAudio initialises
  std::once_flag initialised_joined_;
  void join_initialising();
  std::string init_error_;      // written by `initialising_` only
  bool initialised_ = false;    // control_
  PaStream* stream_ = nullptr;  // control_
  std::mutex buried_mutex_;     // never held across a PortAudio call
  std::vector<std::unique_ptr<Voice>> buried_;
  std::atomic<bool> stream_died_{false};
  std::atomic<std::uint64_t> underflows_{0};
  std::atomic<double> output_latency_{0};
  std::atomic<std::int64_t> last_callback_ns_{0};  // audio thread only, but reset on each open
  std::atomic<std::int64_t> max_callback_gap_ns_{0};
  std::atomic<std::uint64_t> callbacks_{0};
  std::atomic<std::int64_t> busy_ns_{0};
  Mixer mixer_;

  const std::chrono::milliseconds idle_close_;
  std::atomic<int> notes_in_flight_{0};
  std::atomic<Clock::rep> last_note_end_{0};
  std::thread keeper_;  // control_
  std::mutex keeper_mutex_;
  std::condition_variable keeper_wake_;
  bool keeper_stop_ = false;  // keeper_mutex_
};

}  // namespace tone
