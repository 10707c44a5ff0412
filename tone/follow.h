// Keeps the graph stream on the desktop's default output. PortAudio links a JACK stream's ports
// once, as it starts, to the sink that is the default then, and never again; the desktop's sound
// settings, or a headset plugged in or out, change the default under a running stream. This
// watches PipeWire's "default" metadata over a connection of its own, on a thread of its own,
// and when the default sink changes it moves this process's graph ports to the new one: their
// links to other sinks go, links to the new default come. Nothing of it runs in the audio thread
// or in a note's path, so a key costs what it did.
//
// Internal to tone/. The output's owner makes one while a graph stream runs under PipeWire.
#pragma once

#include <atomic>
#include <memory>

namespace tone {

class DefaultSinkFollower {
 public:
  // Connects to the server (through the calling thread, before the follower's own starts).
  DefaultSinkFollower();
  ~DefaultSinkFollower();
  DefaultSinkFollower(const DefaultSinkFollower&) = delete;
  DefaultSinkFollower& operator=(const DefaultSinkFollower&) = delete;

  // False once the connection failed or the server went away: a new follower is then needed for
  // the graph the next stream joins. Any thread.
  bool connected() const { return connected_.load(std::memory_order_acquire); }

  struct Graph;  // what the follower knows of the graph; its own thread's alone

 private:
  std::atomic<bool> connected_{true};
  std::unique_ptr<Graph> graph_;
};

}  // namespace tone
