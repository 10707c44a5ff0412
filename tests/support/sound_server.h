// Private sound servers for audio tests, started and stopped by the test itself in a folder of
// its own, never the user's. What a server plays is captured exactly, sample by sample, so a
// test can judge every note on the server's own output.
//
// Constructing a server points this process's environment at it (HOME, XDG_RUNTIME_DIR, a
// private ALSA configuration whose default device goes to it, and the server's own variables),
// so construct it before the audio library is initialised. One server per process.
//
// Thread safety: the capture is filled by a thread of the server object; take_capture(),
// capture_for(), played_ns() and anchors() may be called from any thread, and so may
// make_default_sink(), which only runs the server's tools (one call at a time); everything else
// from the test's thread.
//
// One file for each concern below: servers.cpp (the kinds of server, making one, and what every
// server shares: server_private.h), capture.cpp (the capture and its anchors), hearing.cpp
// (hearing notes, done again where the machine disturbed them, and judging them),
// small_quantum_client.cpp; each server in a file of its own (pulse_server.cpp,
// pipewire_server.cpp).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/heard.h"

namespace tone {
class Player;
}

namespace support {

enum class Server { pulse, pipewire };
inline constexpr Server SERVERS[] = {Server::pulse, Server::pipewire};
const char* name_of(Server server);  // "pulse", "pipewire"
void PrintTo(Server server, std::ostream* out);  // for test names

// "" if `server` can be run on this machine, else why not (a missing program or plugin).
std::string why_unavailable(Server server);

// The sink a private server plays to, captured in its own format, as it is:
//   test     one channel at 44100 Hz, the notes' own rate, which the server is free to run at;
//   desktop  as a stock desktop runs its sound server: left and right at 48000 Hz, which the
//            server runs at whatever its clients ask (PipeWire allows no other rate), so a
//            client at 44100 is converted, by itself or by the server.
enum class Sink { test, desktop };
struct SinkFormat {
  int rate;
  int channels;
};
SinkFormat format_of(Sink sink);

class SoundServer {
 public:
  virtual ~SoundServer() = default;
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  virtual void start() = 0;   // returns once the server answers and its sink runs; throws if not
  virtual void kill() = 0;    // SIGKILL and wait: the server vanishes under its clients
  virtual void pause() = 0;   // SIGSTOP: the server stalls
  virtual void resume() = 0;  // SIGCONT
  // The processes that make up the server (for their CPU time).
  virtual std::vector<pid_t> processes() const = 0;
  // The threads in this process that capture the output (their CPU is the test's, not the program's).
  virtual std::vector<pid_t> capture_threads() const = 0;
  // Times the server's graph ran a cycle in which a client had not delivered (0 where the server
  // keeps no such count), and times the capture itself could not keep up (must stay 0).
  virtual std::uint64_t missed_cycles() { return 0; }
  virtual std::uint64_t capture_overruns() const { return 0; }

  // The server's second sink, "headphones", where it was made with one (else null): a server of
  // its own to hear from, with every function here, whose controls are this one's.
  virtual SoundServer* headphones() { return nullptr; }
  // PipeWire's settings, changed as a user changes them in the desktop's (the server's own tools),
  // streams running or not; PipeWire only (elsewhere they throw std::logic_error).
  // Holds the graph at `rate` (0: lets its clients choose again); returns once the default sink's
  // graph runs at it (0: once it may have moved), within a few seconds.
  virtual void force_graph_rate(int rate);
  // Makes the sink named `name` ("capture", the first one, or "headphones") the desktop's
  // default, as its sound settings do; returns once the session manager has made it so, or throws.
  virtual void make_default_sink(const std::string& name);

  // The format of the capture: the sink's own (make_server).
  SinkFormat capture_format() const { return format_; }

  // Every sample the server has played on its sink's first channel since the last call (or since
  // start), and in `second_channel` (if given) the same frames of the second one, where the sink
  // has two. `first_index` (if given) receives the index of the first of them: samples are
  // numbered by frame from the server object's first captured one, across restarts.
  std::vector<float> take_capture(std::uint64_t* first_index = nullptr, std::vector<float>* second_channel = nullptr);
  // The first channel from a second, independent capture where the server has one (else empty):
  // where the two disagree, a capture missed something.
  std::vector<float> take_witness();
  // Waits until `seconds` of further output have been captured (the sink runs in real time).
  void capture_for(double seconds);

  // When the server played a captured sample: sample `index` at `played_ns` on the steady clock
  // (CLOCK_MONOTONIC, as tone::steady_now_ns). Each server says how it knows (pulse_server.cpp,
  // pipewire_server.cpp).
  struct Anchor {
    std::uint64_t index;
    std::int64_t played_ns;
  };
  // When the server played capture sample `index`: from the last anchor at or before it (else
  // the first after it) at the capture's nominal rate, so a sample the capture lost between two
  // anchors moves only the samples up to the next one. 0 while there is no anchor. Every anchor is
  // kept (16 bytes per server cycle) until forget_taken_anchors().
  std::int64_t played_ns(std::uint64_t index);
  // The anchors with `first` <= index < `last`, in order (to see how the server paced itself).
  std::vector<Anchor> anchors(std::uint64_t first, std::uint64_t last);
  // Lets the anchors of samples already taken go, but the last of them: played_ns() and anchors()
  // are then asked only about samples not yet taken. For a capture of hours.
  void forget_taken_anchors();

 protected:
  explicit SoundServer(Sink sink = Sink::test) : format_(format_of(sink)) {}
  // From a capture thread: `count` samples, whole frames of the capture's channels interleaved.
  // Returns the index of the first of these frames (witness: meaningless).
  std::uint64_t captured(const float* samples, std::size_t count, bool witness = false);
  // From a capture thread, with indices in increasing order.
  void anchor(std::uint64_t index, std::int64_t played_ns);

 private:
  const SinkFormat format_;
  std::mutex capture_mutex_;
  std::vector<float> capture_, second_channel_, witness_;
  std::uint64_t captured_total_ = 0;  // frames
  std::vector<Anchor> anchors_;  // capture_mutex_
};

// A private server of the given kind, playing to `sink`, and where `headphones` (PipeWire only)
// to a second sink of the same format beside it, which is not the default; started unless
// `start_now` is false (the environment is set up either way). Throws if it cannot start.
std::unique_ptr<SoundServer> make_server(Server server, bool start_now = true, Sink sink = Sink::test,
                                         bool headphones = false);

// What the server played since its capture was last taken, as heard, and on a sink of two
// channels the second channel heard the same way (Heard::second_channel). Where the server has
// two captures, a capture can only have missed samples, never made some up, so the one that
// heard more is kept, and the disagreement noted.
Heard take_heard(SoundServer& server);

// Waits before the `retry`th retry (0: the first try, no wait) of something a busy phase of the
// machine disturbed (another program's burst of work or disk, the host's scheduling), which a few
// tries in a row can all fall into: each retry waits longer for it to pass, 0.3 s more each time.
void wait_out_busy_phase(int retry);

// Clears the capture, runs `play` (which starts notes on `player`, or plays and waits itself),
// waits for every note of `player` and 0.2 s of output after, and returns what was heard.
//
// If the output saw a dropout meanwhile, silence was inserted inside the sound, two captures
// disagreed, the capture ended in sound or the server's graph missed a cycle, all is done again,
// up to `retries` times, each after wait_out_busy_phase: what a dropout does to a note is the
// dropout tests' business (NotesInARow...), and the other signs say the capture itself may have
// missed samples. Where a note loses samples with none of these signs, the test sees it.
// `dropouts_seen` (if given) counts the dropouts the output saw.
Heard play_and_hear(SoundServer& server, tone::Player& player, const std::function<void()>& play, int retries = 5,
                    int* dropouts_seen = nullptr);

// The same for a `play` that sounds one note of `frames` frames, which is also done again when
// fewer are heard: PipeWire replaces a late quantum by silence, and at the note's very start or
// end that leaves no silence inside the sound to show it (nor anything the output could see). A
// note the output itself cuts short is short in every hearing, and the test sees it.
Heard play_and_hear_note(SoundServer& server, tone::Player& player, const std::function<void()>& play,
                         std::size_t frames, int retries = 5);

// The same for a note that another process sounds (the real program), which this one can neither
// wait for nor ask about its dropouts: `play` starts the note and returns once it has ended.
Heard hear_note(SoundServer& server, const std::function<void()>& play, std::size_t frames, int retries = 5);

// "" if `heard` holds `expected` from `at` on, every sample within `tolerance`; else the first
// sample that differs, or how many are missing.
std::string differs(const Heard& heard, std::size_t at, const std::vector<double>& expected, double tolerance = 1e-6);

// A note of a score: `freq` at `volume`, starting `at` frames of the notes' rate after the
// score's first note.
struct ScoredNote {
  double freq;
  double volume;
  double at = 0;
};

// How far a band-limited converter's filter reaches on either side of a note's edge, in frames
// at `rate` (libsamplerate's, which the program converts with, about half a millisecond).
double ring_frames(double rate);
// The frames a note lasts in a capture at `rate`: NOTE_FRAMES at the notes' own rate; where the
// note was converted to `rate`, what half a second holds there, the ring either side not counted.
std::size_t note_frames_at(double rate);

// "" if `heard`, captured at `rate`, holds the notes of `score` as converted to `rate` by a
// band-limited converter: each a sine of its pitch and level whose phase never jumps, starting
// at phase 0 where the sound does (within the ring), a later one `at` frames later (give or take
// `uncertain_at`), and ending half a second on; away from the notes' edges, every sample within
// `tolerance` of the sum of those sines. Else what differs.
std::string differs_converted(const Heard& heard, double rate, const std::vector<ScoredNote>& score,
                              double uncertain_at = 0, double tolerance = 1e-3);

// "" where the sink's second channel carried what its first did, sample for sample, or the sink
// has one channel; else where they differ.
std::string channels_differ(const Heard& heard, const SoundServer& server);

// A fresh server's graph may drop a block at a note's edge while it starts. Plays quiet notes
// until three in a row are heard whole (as long as note_frames_at the capture's rate, give or
// take the ring where it is not the notes' rate) with no dropout on the output, at most `tries`;
// returns how many it took.
int settle(SoundServer& server, tone::Player& player, int tries = 15);

// Makes this process (a child forked for it) another client of the private `server`, holding a
// stream at a 64-frame quantum and playing silence: the server then runs as often as that client
// asks, for everyone. Its output goes nowhere, and the graph route's asks in this process's
// environment (tone/graph.h) are not its own. Never returns.
[[noreturn]] void become_small_quantum_client(Server server);

// Frequency estimated from the zero crossings of a stretch of a sine.
double estimate_frequency(const float* samples, std::size_t count, double rate = 44100);

}  // namespace support
