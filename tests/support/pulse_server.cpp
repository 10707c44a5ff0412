// The private PulseAudio server: a pipe sink (float32 in the sink's format, paced by the system
// clock) as its default sink, whose fifo a thread here reads; that is exactly what the server
// played.
//
// When it played each sample: the sink keeps a play position on the system clock (CLOCK_MONOTONIC)
// and, each time that position is reached, writes the next block at once, as far ahead as its
// latency (at most 23.2 ms, the fifo's atomic write of 4096 bytes). A block's first sample is
// written the moment it is due, its later ones ahead of their time; the fifo does not pace it
// (a full fifo drops data). So a read holding new samples happens no earlier than the first of
// them was due, and the reads that came soonest after a write tell the sink's position: each
// read's first sample is anchored at the earliest (read time - samples since) of the reads in
// the quarter second before. That is late by the sink's timer and this reader waking, at their
// best in that window. The sink's position runs ahead of the nominal rate as it rounds each
// block down to whole microseconds (170 ppm for blocks of 64 or 256 frames, 0.04 ms across the
// window).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/server_private.h"
#include "tone/core.h"

namespace support::server_private {
namespace {

class PulseServer final : public SoundServer {
 public:
  PulseServer(bool start_now, Sink sink) : SoundServer(sink), dir_(make_home("pulse")), fifo_(dir_ + "/capture.fifo") {
    if (mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    std::ofstream(dir_ + "/client.conf") << "autospawn = no\n";
    setenv("PULSE_SERVER", ("unix:" + dir_ + "/native").c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
    // Keeps the reader unblocked and the fifo open across server restarts.
    fifo_fd_ = open(fifo_.c_str(), O_RDWR);
    reading_ = true;
    reader_ = std::thread(&PulseServer::read_capture, this);
    if (start_now) start_or_stop([this] { start(); }, [this] { stop(); });
  }

  ~PulseServer() override {
    stop();
    if (!keep_log_) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void start() override {
    const std::string socket_path = dir_ + "/native";
    unlink(socket_path.c_str());
    const std::string log = dir_ + "/pulseaudio.log";
    pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                  "--disallow-module-loading", "--log-target=stderr", "--log-level=error",
                  // The sink first: once the socket answers, its thread is there to be made real-time.
                  "-L",
                  "module-pipe-sink file=" + fifo_ + " format=float32le rate=" + std::to_string(capture_format().rate) +
                      " channels=" + std::to_string(capture_format().channels) +
                      " use_system_clock_for_timing=yes sink_name=capture",
                  "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_path},
                 log);
    for (int i = 0; i < 200; ++i) {
      if (socket_answers(socket_path)) {
        make_realtime(pid_);
        return;
      }
      if (has_ended(pid_)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    end_process(pid_, SIGKILL);
    keep_log_ = true;  // the failure points to it
    throw std::runtime_error(failure("the private PulseAudio server did not start", log));
  }

  void kill() override { end_process(pid_, SIGKILL); }
  void pause() override {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void resume() override {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  std::vector<pid_t> processes() const override { return {pid_}; }
  std::vector<pid_t> capture_threads() const override { return {reader_tid_.load()}; }

 private:
  void stop() {
    end_process(pid_, SIGTERM);
    reading_ = false;
    reader_.join();
    close(fifo_fd_);
  }

  void read_capture() {
    reader_tid_ = gettid();
    std::vector<char> pending;
    char buffer[16384];
    // (read time, read time - nominal time of the samples before its first): increasing in
    // both, so its front is the window's earliest.
    std::deque<std::pair<std::int64_t, double>> earliest;
    constexpr std::int64_t WINDOW_NS = 250'000'000;
    const double rate = capture_format().rate;
    const auto channels = static_cast<std::size_t>(capture_format().channels);
    const std::size_t frame_bytes = sizeof(float) * channels;
    while (reading_) {
      pollfd readable{fifo_fd_, POLLIN, 0};
      if (poll(&readable, 1, 20) <= 0) continue;
      const std::int64_t read_ns = tone::steady_now_ns();
      const ssize_t n = read(fifo_fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      pending.insert(pending.end(), buffer, buffer + n);
      const std::size_t whole = pending.size() / frame_bytes * channels;  // samples of whole frames
      std::vector<float> samples(whole);
      std::memcpy(samples.data(), pending.data(), whole * sizeof(float));
      const std::uint64_t first = captured(samples.data(), whole);
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(whole * sizeof(float)));
      if (whole == 0) continue;
      const double offset = static_cast<double>(read_ns) - static_cast<double>(first) * 1e9 / rate;
      while (!earliest.empty() && earliest.back().second >= offset) earliest.pop_back();
      earliest.emplace_back(read_ns, offset);
      while (earliest.front().first < read_ns - WINDOW_NS) earliest.pop_front();
      anchor(first, std::llround(earliest.front().second + static_cast<double>(first) * 1e9 / rate));
    }
  }

  std::string dir_, fifo_;
  pid_t pid_ = -1;
  int fifo_fd_ = -1;
  std::atomic<bool> reading_{false};
  std::atomic<pid_t> reader_tid_{0};
  std::thread reader_;
  bool keep_log_ = false;
};

}  // namespace

std::unique_ptr<SoundServer> make_pulse(bool start_now, Sink sink) {
  return std::make_unique<PulseServer>(start_now, sink);
}

}  // namespace support::server_private
