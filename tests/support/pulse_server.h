// A private PulseAudio server for audio tests, started and stopped by the test itself in a
// folder of its own, never the user's. What it plays is captured exactly: the default sink is
// a pipe sink (one channel, float32, 44100 Hz, paced by the system clock) read by a thread here.
//
// The constructor points this process's environment at the private server (PULSE_SERVER,
// XDG_RUNTIME_DIR, HOME and a client config without autospawn), so construct it before the
// audio library is initialised.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

class PulseServer {
 public:
  explicit PulseServer(bool start_now = true);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  void start();   // returns once the server answers; throws if it does not
  void stop();    // SIGTERM and wait
  void kill();    // SIGKILL and wait: the server vanishes under its clients
  void pause();   // SIGSTOP: the server stalls
  void resume();  // SIGCONT
  bool running() const { return pid_ > 0; }
  const std::string& dir() const { return dir_; }

  // Every sample the server has played since the last call (or since start).
  std::vector<float> take_capture();
  // Waits until `seconds` of further output have been captured (the sink runs in real time).
  void capture_for(double seconds);

 private:
  void read_capture();

  std::string dir_, fifo_;
  pid_t pid_ = -1;
  int fifo_fd_ = -1;
  std::thread reader_;
  std::atomic<bool> reading_{false};
  std::mutex capture_mutex_;
  std::vector<float> capture_;
  std::uint64_t captured_total_ = 0;
};

// Where non-silent stretches of a capture begin and end.
struct Segment {
  std::size_t begin, end;  // [begin, end): from the sample before the first non-zero one
};
// Splits a capture at runs of at least `min_gap` zero samples.
std::vector<Segment> sounding_segments(const std::vector<float>& capture, std::size_t min_gap = 2000);

// Frequency estimated from the zero crossings of a stretch of a sine.
double estimate_frequency(const float* samples, std::size_t count, double rate = 44100);

}  // namespace support
