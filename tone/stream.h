// One open PortAudio stream and everything that belongs to it alone: its mixer and the voices
// queued on it, its converter, its dropout watch. A new stream is a new object, so nothing of
// an old one carries over by mistake.
//
// The audio thread. PortAudio calls the stream's callback once per buffer: on a thread of its
// own through ALSA, on the graph's own thread inside PipeWire's graph. This file is every line
// that thread runs, but for the pieces of the audio core it calls, each a function of its own:
//   Mixer::render           the mix of the queued voices, clamped (mixer.h)
//   Resampler::render       the mix converted to the graph's rate (resampler.h)
//   DropoutWatch::on_callback  whether the output ran dry (dropouts.h)
//   Stats::callback, Stats::mixed  the figures tests and the benchmark read (stats.h)
//   make_realtime           once per stream, on the ALSA route (host.h)
//   quiet_standard_error_on_this_thread  once per stream (core.h)
// On that thread nothing may allocate, take a lock, print, do I/O or call PortAudio: a wait of
// any of them is a gap in the sound. The only system calls are the futex wake of a finished
// voice's semaphore (it never blocks) and the one priority change. What the callback shares with
// other threads is atomics, each with its order said where it is declared, and one field of
// PortAudio's own: the stream's rate, which its JACK code changes when the graph's does and
// which the callback reads, as an atomic load, through the address the owner took at the start.
//
// Thread safety: open_*, start, close, look and give_up are the output's owner thread's (the one
// thread that calls PortAudio, output.h); queue and fit any thread's while the object lives.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tone/dropouts.h"
#include "tone/mixer.h"
#include "tone/resampler.h"
#include "tone/stats.h"

namespace tone {

class Stream {
 public:
  // `stats` outlives the stream: the stream shares it.
  explicit Stream(std::shared_ptr<Stats> stats);
  // REQUIRES: no callback can run: the stream never started, or close() returned true.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Through ALSA's default device, at our rate, one channel.
  PaError open(PaDeviceIndex device);
  // In the graph's cycle, on the graph's sink: at our rate where the graph runs at it, else at
  // the graph's with the mix converted; mono copied to the sink's first two channels.
  PaError open_in_graph(PaDeviceIndex device);

  // Through ALSA, voices queued before start() go out in the first buffers, which PortAudio
  // fills at once when the stream starts: a note queued after would wait behind them, a whole
  // buffering later. In the graph, the first cycle after the start takes them either way.
  void queue(Voice& voice) { mixer_.queue(voice); }

  PaError start();

  // Stops and closes the stream; true once no callback can run any more, and then every voice
  // still queued is failed (its worker woken). False if PortAudio would not let go: the callback
  // may still run, so the object must live on and its voices with it (give_up).
  bool close();
  // After close() returned false: the handle is the library's now, never ours again.
  void give_up() { pa_ = nullptr; }

  // The owner's look, every few tenths of a second while the stream runs: what PortAudio tells
  // only through calls, which the callback may not make.
  void look();
  // The server ended the stream (it went away, or reported an error).
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // A graph stream whose server stalls: it ran, and no callback has come for a while since. It
  // goes on by itself once the server is back (PortAudio's stop would wait for that too), so it
  // is kept, not replaced, and no note is queued on it meanwhile.
  bool stalled() const { return in_graph_ && ran_.load(std::memory_order_relaxed) && !finished() && stuck(); }
  // Playing in a graph's cycle (open_in_graph), not through ALSA.
  bool in_graph() const { return in_graph_; }
  // Fit for another note: not finished, not stuck.
  bool fit() const { return !finished() && !stuck(); }

 private:
  // No callback for this long, while the server neither ended the stream nor reported an error:
  // a PipeWire stream whose node the graph never starts, or a stalled server. Far longer than
  // any period or a server's hiccup.
  bool stuck() const;

  static int on_audio(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                      PaStreamCallbackFlags flags, void* self);
  static void on_finished(void* self);
  void follow_graph_rate() noexcept;
  void render(float* out, std::size_t frames, std::int64_t dac_ns) noexcept;
  static void pull(float* in, std::size_t frames, void* self) noexcept;

  // Set by the owner before the stream starts, then only read.
  std::shared_ptr<Stats> stats_;
  PaStream* pa_ = nullptr;
  bool started_ = false;
  bool in_graph_ = false;
  int channels_ = 1;
  std::unique_ptr<Resampler> resampler_;  // in the graph, for whenever rate_ is not ours
  const PaStreamInfo* info_ = nullptr;    // PortAudio's, of a started graph stream
  // The audio thread's once the stream starts, but for the queue into the mixer.
  double rate_ = SAMPLE_RATE;  // frames a second the stream plays
  Mixer mixer_;
  DropoutWatch watch_;
  bool raised_ = false;
  float mono_[256] = {};  // the mix before it is converted or spread over the channels
  std::size_t pulled_ = 0;  // frames the converter asked for in this chunk
  std::int64_t pull_dac_ns_ = 0;
  // Relaxed: each looked at on its own.
  std::atomic<std::int64_t> last_callback_ns_{0};
  std::atomic<bool> ran_{false};  // a callback came
  // Acquire/release: whoever sees the stream finished also sees the callback's last writes.
  std::atomic<bool> finished_{false};
};

}  // namespace tone
