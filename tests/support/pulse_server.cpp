// The private PulseAudio server: a pipe sink (one channel, float32, 44100 Hz, paced by the
// system clock) as its default sink, whose fifo a thread here reads; that is exactly what the
// server played.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/server_private.h"

namespace support::server_private {
namespace {

class PulseServer final : public SoundServer {
 public:
  explicit PulseServer(bool start_now) : dir_(make_home("pulse")), fifo_(dir_ + "/capture.fifo") {
    if (mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    std::ofstream(dir_ + "/client.conf") << "autospawn = no\n";
    setenv("PULSE_SERVER", ("unix:" + dir_ + "/native").c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
    // Keeps the reader unblocked and the fifo open across server restarts.
    fifo_fd_ = open(fifo_.c_str(), O_RDWR);
    reading_ = true;
    reader_ = std::thread(&PulseServer::read_capture, this);
    if (start_now) start();
  }

  ~PulseServer() override {
    end_process(pid_, SIGTERM);
    reading_ = false;
    reader_.join();
    close(fifo_fd_);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void start() override {
    const std::string socket_path = dir_ + "/native";
    unlink(socket_path.c_str());
    const std::string log = dir_ + "/pulseaudio.log";
    pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                  "--disallow-module-loading", "--log-target=stderr", "--log-level=error",
                  // The sink first: once the socket answers, its thread is there to be made real-time.
                  "-L",
                  "module-pipe-sink file=" + fifo_ +
                      " format=float32le rate=44100 channels=1 use_system_clock_for_timing=yes sink_name=capture",
                  "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_path},
                 log);
    for (int i = 0; i < 200; ++i) {
      if (socket_answers(socket_path)) {
        make_realtime(pid_);
        return;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    throw std::runtime_error("the private PulseAudio server did not start; see " + log);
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
  void read_capture() {
    reader_tid_ = gettid();
    std::vector<char> pending;
    char buffer[16384];
    while (reading_) {
      pollfd readable{fifo_fd_, POLLIN, 0};
      if (poll(&readable, 1, 20) <= 0) continue;
      const ssize_t n = read(fifo_fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      pending.insert(pending.end(), buffer, buffer + n);
      const std::size_t whole = pending.size() / sizeof(float);
      std::vector<float> samples(whole);
      std::memcpy(samples.data(), pending.data(), whole * sizeof(float));
      captured(samples.data(), whole);
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(whole * sizeof(float)));
    }
  }

  std::string dir_, fifo_;
  pid_t pid_ = -1;
  int fifo_fd_ = -1;
  std::atomic<bool> reading_{false};
  std::atomic<pid_t> reader_tid_{0};
  std::thread reader_;
};

}  // namespace

std::unique_ptr<SoundServer> make_pulse(bool start_now) {
  return std::make_unique<PulseServer>(start_now);
}

}  // namespace support::server_private
