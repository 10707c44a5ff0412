// The audio output: one PortAudio stream at a time (stream.h), on the default output device or
// inside PipeWire's graph (graph.h), each stream with a mixer of its own that note workers queue
// their voices on.
//
// One thread, the owner, makes every PortAudio call: it starts the library, opens, starts and
// closes streams. Others only ask it, through a small queue. So no PortAudio call is ever made on
// the UI thread, a note worker or the audio thread, and a sound server that stalls a library call
// holds up the owner alone; whoever asks waits for an answer only up to a deadline of its own.
//
// Thread safety:
//   submit(), abandon()     note workers; submit() may wait for the owner up to its deadline
//   prepare(), keep_open(), hold()
//                           any thread; they return at once
//   init_error(), when_initialised(), initialised()
//                           any thread
//   close()                 the owner of this object (the destructor calls it too)
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tone/core.h"
#include "tone/mixer.h"
#include "tone/stats.h"

namespace tone {

class AudioOutput {
  struct Shared;  // the askers' side and the owner's (output.cpp)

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
    explicit Ticket(Shared* output, std::string error = {});
    Shared* output_;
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
  // While held, the stream is not closed as idle and one is kept open (a stream that had to go
  // is replaced at once); holding asks for one as prepare() does, and letting go restarts the
  // idle countdown.
  void hold(bool held);

  // A worker giving up on its voice. True if the voice left the mixer unplayed: the output then
  // keeps it until no callback can touch it. False if it finished or failed first: `done` is
  // released and the voice is back with its worker.
  bool abandon(std::unique_ptr<Voice>& voice);

  // Waits for the owner to close the stream and the library. False if that could not finish
  // within `bound` (a stalled sound server): the owner thread is let go, PortAudio still holds
  // this object, so the only safe way on is to leave the process without destroying it.
  bool close(std::chrono::milliseconds bound);

  // For tests and the benchmark.
  bool stream_open() const;
  Stats& stats();

 private:
  std::unique_ptr<Shared> shared_;
};

}  // namespace tone
