// The reference: a plain PortAudio stream beside the program's on the same default device, as
// the simplest player would open it: mono float32 at 44100 Hz, 256 frames per callback, two
// callbacks' latency asked for, normal priority, each note computed when it is asked for and
// started by the next callback. No thread per note, no dropout watch, no host-specific setting.
//
// It runs in a process of its own, keldravon_bench_reference (reference_main.cpp), started with
// fork and exec. The benchmark's own process makes no PortAudio call: the program's output
// thread owns the library there (PortAudio is not thread-safe), and the program sets a
// process-wide ALSA period count that the reference must not inherit. Exec rather than a bare
// fork: a new reference starts while the benchmark's threads, the program's output among them,
// run, and a forked copy of their state, PortAudio's or the allocator's, would hold locks no one
// releases; an executable of its own starts from nothing.
//
// The two talk in lines over a socket (the child's standard input and output):
//   child: "ready" once its Pa_Initialize has returned, or "error <text>" and it ends
//   "open"       -> "opened", the stream started with nothing to play; or "error <text>"
//   "play"       -> "played <asked_ns> <started_ns>" once its callback started the note (0 if
//                   none did within a second); the first "play" before any "open" opens the
//                   stream with the note handed over, so that its first callback plays it
//   "underflows" -> "underflows <n>": callbacks PortAudio flagged as coming after the stream ran
//                   dry
//   end of input: the stream is closed and the child ends.
// Times are the child's steady clock (CLOCK_MONOTONIC, as tone::steady_now_ns, shared by every
// process of the machine); <asked_ns> is read as the child takes the request in, so the socket's
// delay is not counted against the reference, and a note that opens the stream counts its
// opening, as the program's first note after a pause counts its own.
//
// Thread safety: a Reference belongs to the thread that made it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace bench {

class Reference {
 public:
  // Starts `program` (the keldravon_bench_reference executable) and waits until its audio library
  // is up; unless `with_note`, opens and starts its stream too. With `with_note` the stream is
  // opened by the first play(), with that note in its first callback. With `in_graph`, the stream
  // is a JACK client inside PipeWire's graph instead (see reference_main.cpp).
  Reference(const std::string& program, bool with_note, bool in_graph = false);
  // Ends the child: its stream closed, waited for (killed if it does not end in a few seconds).
  ~Reference();
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  // "" while all went well; else the first failure, in words.
  const std::string& error() const { return error_; }
  // The reference's process (for its CPU time); -1 if it could not be started.
  pid_t pid() const { return pid_; }

  // Asks for a note and returns at once; its answer is taken by played().
  void play();
  struct Played {
    std::int64_t asked_ns = 0;    // 0: no answer (see error())
    std::int64_t started_ns = 0;  // when the callback that started it began; 0 if none did
  };
  // The answer to the last play(). REQUIRES: one play() not yet answered.
  Played played();
  // The child's count of underflow flags so far; 0 on failure. REQUIRES: every play() answered.
  std::uint64_t underflows();

 private:
  bool ask(const char* request);
  std::string answer(int timeout_ms);  // one line, without its newline; "" on failure (error_ says why)
  void fail(const std::string& why);

  pid_t pid_ = -1;
  int socket_ = -1;
  std::string received_;  // read but not yet answered
  std::string error_;
};

}  // namespace bench
