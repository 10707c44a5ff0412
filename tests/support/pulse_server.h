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
  pid_t pid() const { return pid_; }
  // The thread in this process that reads the capture (its CPU is the test's, not the program's).
  pid_t reader_thread() const { return reader_tid_.load(); }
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
  std::atomic<pid_t> reader_tid_{0};
  std::mutex capture_mutex_;
  std::vector<float> capture_;
  std::uint64_t captured_total_ = 0;
};

// What the server played, as a listener hears it: from the sample before the first non-zero one
// to the last non-zero one, with any run of silence the server inserted in between taken out.
// (A note's own samples never hold 32 zeros in a row.) Inserted silence shifts the rest of a
// note later but loses nothing; the sound server inserts it when it runs ahead of the stream,
// as it does now and then when a shared machine stalls it. Tests judge that separately.
struct Heard {
  std::size_t begin = 0;          // index in the capture
  std::vector<float> samples;     // inserted silence taken out
  std::size_t inserted_gaps = 0;  // how many runs of silence were taken out
};
Heard heard(const std::vector<float>& capture);

// Frequency estimated from the zero crossings of a stretch of a sine.
double estimate_frequency(const float* samples, std::size_t count, double rate = 44100);

}  // namespace support
