// The audio output: one PortAudio stream on the default output device, opened by the first note
// that needs it and reopened by the next note after a failure, feeding the mixer's sum to the
// device. No PortAudio call is made on the UI thread after start-up.
//
// Thread safety: every public method may be called from any worker at once. The audio callback
// takes no lock. `control_` serialises all PortAudio calls, which may block for as long as the
// sound server is stalled, so callers only ever wait for it up to a deadline.
// Lock order: control_ before keeper_mutex_; buried_mutex_ is never held with either.
#pragma once

#include <portaudio.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tone/buffering.h"
#include "tone/core.h"
#include "tone/mixer.h"
#include "tone/start_delay.h"
#include "tone/stats.h"

namespace tone {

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

// Real-time scheduling, where the system grants it (SCHED_FIFO, counted up from its lowest
// priority); elsewhere the thread keeps its normal priority, without a word. On a machine busy
// with other work, a thread at normal priority waits its turn for milliseconds. The threads that
// carry samples to the server (the audio callback's, the server plugin's) rank above the note
// workers, which only prepare a note, so that however many notes start at once none of them
// ever holds up the sound.
enum class Urgency { prepare = 0, carry = 1 };
void make_realtime(pthread_t thread, Urgency urgency);

// Opens a stream of mono float samples on `device` that buffers as `buffering` says, for
// `callback`; PortAudio's own error otherwise. Not started.
PaError open_output_stream(PaDeviceIndex device, const Buffering& buffering, PaStreamCallback* callback, void* user,
                           PaStream** stream);

class AudioOutput {
 public:
  // How long closing may take before the owner gives up on it.
  static constexpr std::chrono::milliseconds CLOSE_BOUND{500};

  // Silences the back ends' own console chatter and starts initialising PortAudio on a thread
  // of its own, so that the window need not wait for the device probing (about 90 ms here).
  // A stream left with nothing to play for `idle_close` is closed; the next note opens another.
  explicit AudioOutput(std::chrono::milliseconds idle_close);
  // REQUIRES: close() returned true. (If it could not, PortAudio still holds this object.)
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Waits for the initialisation to end; "" if it succeeded, else one line saying why not.
  const std::string& init_error();

  // A note's place on the output, handed out by a successful submit(): while one lives, the
  // stream is in use and is not closed as idle. Its end tells the output the note is over.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    explicit operator bool() const { return output_ != nullptr; }
    const std::string& error() const { return error_; }  // why submit() failed; "" if it did not

   private:
    friend class AudioOutput;
    explicit Ticket(AudioOutput* output, std::string error = {});
    AudioOutput* output_;
    std::string error_;
  };

  // Makes sure a stream is running, then queues the voice on it. Fails, with the reason in the
  // ticket, if the stream cannot be had before `give_up_at`.
  Ticket submit(Voice& voice, Clock::time_point give_up_at);

  // A note is likely soon (the player reached for the instrument): opens a stream if none runs,
  // and counts as activity for the idle close. Quiet on failure; the note will say it.
  void prepare(Clock::time_point give_up_at);
  // The same, without waiting: true if a live stream is open, whose idle countdown restarts.
  bool keep_open();

  // True once the running stream has stopped by itself (the sound server went away).
  bool stream_died() const { return stream_died_.load(std::memory_order_acquire); }

  // A worker giving up on its voice. True if the voice left the mixer unplayed: the output then
  // keeps it until the callback has let go of it. False if it finished or failed first: `done`
  // is released and the voice is back with its worker.
  bool abandon(std::unique_ptr<Voice>& voice);

  // Whether a stream is open now (it may have died: see stream_died()).
  bool stream_open() const { return stream_open_.load(std::memory_order_relaxed); }

  // Stops and closes the stream and terminates PortAudio. False if that could not finish
  // within `bound` (a stalled sound server): PortAudio then still holds this object, so the
  // only safe way on is to leave the process without destroying it.
  bool close(std::chrono::milliseconds bound);

  Stats& stats() { return stats_; }

 private:
  static int on_audio(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                      PaStreamCallbackFlags flags, void* self);
  static void on_stream_finished(void* self);

  // PortAudio renders a new stream's first buffers at once, and when it says they reach the DAC
  // can be early: PulseAudio starts playing a stream later than its plugin reports (here 9 to 21
  // ms), and the first buffer the server itself asks for then lies that far beyond the
  // end of the ones before it. They were played back to back all the same (the server's output
  // has no silence between them), so the notes started in them say they reached the DAC that
  // much later; how they are placed is unchanged (nothing is known of it when they are).
  static constexpr std::int64_t LATE_START_NS = 1'000'000;  // far above the jitter of the DAC times
  void check_start(std::int64_t began, std::int64_t dac_ns, unsigned long frames, bool ran_dry) noexcept;

  // Each REQUIRES control_ held.
  // A stream opened for a note starts with that note (`first`) queued: PortAudio fills the
  // stream's first buffers at once when it starts, and a note queued only after the start would
  // wait behind them, a whole buffering later. Where the stream cannot be had, `first` is not
  // queued; `queued` tells whether it was.
  std::string open_stream(Voice* first = nullptr, bool* queued = nullptr);
  std::string ensure_stream(Voice* first = nullptr, bool* queued = nullptr);  // open_stream() unless a live one runs
  std::string find_output_device(PaDeviceIndex& device);
  std::string start_stream(PaDeviceIndex device, Voice* first = nullptr, bool* queued = nullptr);
  // A stream whose callbacks stopped coming this long ago, while the sound server went on (its
  // stream neither ended nor reported an error), is stuck: the next note replaces it. (A
  // PipeWire stream whose node the graph never starts looks like this.) Far longer than any
  // period or a server's hiccup.
  static constexpr std::int64_t STUCK_AFTER_NS = 1'000'000'000;
  bool stream_stuck() const;  // REQUIRES a stream
  void discard_dead_stream();  // a stream that died or is stuck
  void close_stream();
  void rebuffer();  // after a dropout, with no note sounding: the next notch up, at once

  // The keeper: a thread per open stream that closes it once idle for idle_close_, and replaces
  // it by one that buffers more after a dropout, once no note sounds. While none sounds, it
  // looks for a dropout this often: the watch's window, so a swap follows the watch's finding
  // within a window.
  static constexpr Clock::duration DROPOUT_LOOK = std::chrono::milliseconds(100);
  void start_keeper();  // REQUIRES control_ held
  void keep_until_idle();
  void stop_keeper();  // REQUIRES control_ held, or the stream closed

  void restart_idle_countdown();  // now counts as the last activity
  void note_ended();
  void reap_buried();
  void join_initialising();

  Stats stats_;
  Mixer mixer_{stats_, &start_delay_};  // the learner is only used once both are built

  DeadlineMutex control_;
  std::thread initialising_;  // holds control_ while PortAudio initialises
  std::once_flag initialised_joined_;
  std::string init_error_;      // written by `initialising_` only
  bool initialised_ = false;    // control_
  PaStream* stream_ = nullptr;  // control_
  std::atomic<bool> stream_open_{false};  // stream_ != nullptr, for a look without the lock
  // The last callback's start (or the stream's). Relaxed: a figure looked at on its own.
  std::atomic<std::int64_t> last_callback_ns_{0};
  BufferingLadder ladder_;      // control_
  Clock::time_point stream_started_;  // control_
  // The audio thread's; each replaced under control_ while no stream runs.
  bool callback_raised_ = false;  // the callback thread has its real-time rank
  bool starting_ = true;           // check_start() has not yet seen the server pace a callback
  std::int64_t first_callback_ns_ = 0, next_dac_ns_ = 0;  // for check_start()
  DropoutWatch watch_;
  StartDelay start_delay_;
  // Set by the callback, cleared under control_. Relaxed: it only says "look", and what is then
  // looked at is guarded by control_.
  std::atomic<bool> dropped_out_{false};
  // Acquire/release: a worker that sees the stream dead also sees the callback's last writes.
  std::atomic<bool> stream_died_{false};

  std::mutex buried_mutex_;
  std::vector<std::unique_ptr<Voice>> buried_;  // buried_mutex_: abandoned voices until RELEASED

  const std::chrono::milliseconds idle_close_;
  std::atomic<int> notes_in_flight_{0};     // tickets alive
  std::atomic<Clock::rep> last_note_end_{0};  // the last ticket's end, the stream's opening or a prepare
  std::thread keeper_;                        // control_
  std::mutex keeper_mutex_;
  std::condition_variable keeper_wake_;
  bool keeper_stop_ = false;  // keeper_mutex_
};

}  // namespace tone
