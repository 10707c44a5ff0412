// The audio output: one PortAudio stream at a time on the default output device, each stream
// with a mixer of its own that note workers queue their voices on.
//
// One thread, the owner, makes every PortAudio call: it starts the library, opens, starts and
// closes streams. Others only ask it, through a small queue. So no PortAudio call is ever made on
// the UI thread or a note worker, and a sound server that stalls a library call holds up the
// owner alone; whoever asks waits for an answer only up to a deadline of its own.
//
// Thread safety:
//   submit(), abandon()     note workers; submit() may wait for the owner up to its deadline
//   prepare(), keep_open(), hold()
//                           any thread; they return at once
//   stream_open(), stats()  any thread
//   close()                 the owner of this object (the destructor calls it too)
// The audio callback takes no lock. Locks: `mutex_` guards the request queue and what the owner
// shares with those who ask; `buried_mutex_` guards abandoned voices. Neither is ever held
// while the other is taken, nor during a PortAudio call, and each is unlocked by the thread
// that locked it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tone/core.h"
#include "tone/host.h"
#include "tone/mixer.h"
#include "tone/stats.h"

namespace tone {

class Stream;

class AudioOutput {
 public:
  // How long closing may take before the owner gives up on it.
  static constexpr std::chrono::milliseconds CLOSE_BOUND{500};

  // Starts the owner thread, which starts the audio library in the background, so that the
  // window need not wait for its device probing. A stream left with nothing to play for
  // `idle_close`, while not held open, is closed; the next note opens another.
  explicit AudioOutput(std::chrono::milliseconds idle_close);
  // REQUIRES: close() returned true. (If it could not, PortAudio still holds this object.)
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Waits for the library to be up; "" if it is, else one line saying why not.
  const std::string& init_error();
  // `call` gets the same once the library's start is over: on the owner thread, or at once on
  // the calling thread if it is over already.
  void when_initialised(std::function<void(const std::string&)> call);
  // Without waiting: whether the library's start is over, whatever its outcome.
  bool initialised();

  // A note's place on the output, handed out by a successful submit(): while one lives, the
  // stream is in use, so it is not closed as idle (only a stream the server ended or stalled
  // is). Its end tells the output the note is over.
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

  // Queues the voice on the running stream, or has the owner open one with the voice in its
  // first buffers. On success the voice ends DONE, or FAILED if the stream died under it; the
  // caller waits on its `done` and gives up through abandon(). On failure (no stream by
  // `give_up_at`, with the reason in the ticket) the voice was never queued and is the caller's.
  Ticket submit(Voice& voice, Clock::time_point give_up_at);

  // A note is likely soon (the player reached for the instrument): the owner opens a stream if
  // none runs. Counts as activity for the idle close. Quiet on failure: a note will say it.
  void prepare();
  // The same, without asking for a stream: true if one runs (its idle countdown restarts).
  bool keep_open();
  // While held, the stream is not closed as idle; holding asks for one as prepare() does, and
  // letting go restarts the idle countdown.
  void hold(bool held);

  // A worker giving up on its voice. True if the voice left the mixer unplayed: the output then
  // keeps it until no callback can touch it. False if it finished or failed first: `done` is
  // released and the voice is back with its worker.
  bool abandon(std::unique_ptr<Voice>& voice);

  bool stream_open() const { return current_.load(std::memory_order_relaxed) != nullptr; }

  // Waits for the owner to close the stream and the library. False if that could not finish
  // within `bound` (a stalled sound server): the owner thread is let go, PortAudio still holds
  // this object, so the only safe way on is to leave the process without destroying it.
  bool close(std::chrono::milliseconds bound);

  Stats& stats() { return stats_; }

 private:
  // A voice waiting for the owner to give it a stream. Shared: a worker that gives up leaves it
  // behind, and the owner may still be holding it.
  struct Request {
    Voice* voice = nullptr;
    bool queued = false;     // the voice is on a stream's mixer
    bool answered = false;   // `error` holds the outcome
    bool withdrawn = false;  // the worker gave up before an answer
    std::string error;
  };

  // How starting a stream ended. `lost`: it would not start, and PortAudio would not let go of
  // it either; the voices queued on it stay there, and their workers give up on them as on a
  // stalled server.
  enum class Start { started, failed, lost };

  // The owner thread's loop and what it does.
  void own();
  void serve(std::vector<std::shared_ptr<Request>>& requests);
  void look_after_stream();
  Start start_stream(const std::vector<std::shared_ptr<Request>>& requests, std::string& error);
  Start start_any_stream(const std::vector<std::shared_ptr<Request>>& requests, std::string& error);
  std::unique_ptr<Stream> start_in_graph();
  // Closes `stream`: true once it is closed; false if PortAudio would not let go, and then it is
  // kept with the lost ones.
  bool close_or_keep(std::unique_ptr<Stream> stream);
  void leave_graph();
  std::string find_output_device(PaDeviceIndex& device);
  bool take_stream_if_idle();
  void retire_stream();
  void answer(Request& request, std::string error);
  void queue_requests(Stream& stream, const std::vector<std::shared_ptr<Request>>& requests);
  void reap_buried();

  // The askers' side of a live stream: true if one is fit, and then the voice (if any) is queued
  // on it. The count-in with the owner is here alone.
  bool queue_on_live_stream(Voice* voice);
  void touch();  // now counts as the last activity
  void note_ended();

  // While a stream is open the owner looks at it this often: for a dead stream, or the idle
  // close.
  static constexpr Clock::duration LOOK = std::chrono::milliseconds(100);

  Stats stats_;
  const std::chrono::milliseconds idle_close_;

  std::mutex mutex_;
  std::condition_variable wake_;      // the owner: a request, prepare or close
  std::condition_variable answered_;  // those who asked
  std::deque<std::shared_ptr<Request>> requests_;  // mutex_
  bool prepare_asked_ = false;                     // mutex_
  bool close_asked_ = false;                       // mutex_
  bool initialised_ = false;                       // mutex_: init_error_ holds the outcome
  bool owner_done_ = false;                        // mutex_: the owner has let go of PortAudio
  std::string init_error_;                         // the owner's, until initialised_
  std::vector<std::function<void(const std::string&)>> on_initialised_;  // mutex_, until initialised_

  // The stream workers may queue on. Seq_cst with `in_flight_` and `entering_`: the owner takes
  // a stream away by clearing this and then reading `in_flight_` (idle) or waiting for
  // `entering_` (dead), while a worker counts itself in before it reads this; so either the
  // worker sees no stream and asks the owner, or the owner sees the worker.
  std::atomic<Stream*> current_{nullptr};
  std::atomic<int> in_flight_{0};  // tickets alive
  std::atomic<int> entering_{0};   // workers between reading `current_` and queuing on it
  std::atomic<Clock::rep> last_activity_{0};
  std::atomic<bool> held_{false};  // relaxed: read on its own, at the owner's next look

  // The owner's alone.
  std::thread owner_;
  bool library_up_ = false;
  bool left_graph_ = false;  // the library was put down by leave_graph(), not by a failed start
  // The graph shut our JACK client down (the server went away) while a stream ran: PortAudio
  // cannot end that library without a wait of minutes, so it is never ended or started again.
  // The notes go through ALSA from then on; the graph is joined again by the program's next run.
  bool library_poisoned_ = false;
  std::unique_ptr<Stream> stream_;
  // Streams PortAudio would not let go of: their callbacks may still run, so they are kept, with
  // the voices queued on them, until the library has ended.
  std::vector<std::unique_ptr<Stream>> lost_;

  std::mutex buried_mutex_;
  std::vector<std::unique_ptr<Voice>> buried_;  // buried_mutex_: abandoned voices until RELEASED
};

}  // namespace tone
