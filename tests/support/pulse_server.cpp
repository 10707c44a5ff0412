#include "tests/support/pulse_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

// ALSA loads its plugins (and what they need) while it reads its configuration and unloads them
// after. In a test process nothing is unloaded, so that a leak report can name the library an
// allocation came from instead of "<unknown module>" (see tests/sanitizers/lsan.supp).
extern "C" int dlclose(void*) {
  return 0;
}

namespace support {
namespace {

bool socket_answers(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// What rtkit does for a desktop's sound server: real-time priority for its threads, the sink's
// I/O thread among them. The server drops root's capabilities at start, so it cannot take this
// itself here; without it, a busy machine starves the sink and notes get gaps of silence.
void make_realtime(pid_t server) {
  const std::string tasks = "/proc/" + std::to_string(server) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return;
  const sched_param priority{5};
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    sched_setscheduler(static_cast<pid_t>(std::atoi(entry->d_name)), SCHED_RR, &priority);
  }
  closedir(dir);
}

}  // namespace

PulseServer::PulseServer(bool start_now) {
  char pattern[] = "/tmp/keldravon-pulse-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  fifo_ = dir_ + "/capture.fifo";
  if (mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  std::ofstream(dir_ + "/client.conf") << "autospawn = no\n";
  setenv("PULSE_SERVER", ("unix:" + dir_ + "/native").c_str(), 1);
  setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  setenv("HOME", dir_.c_str(), 1);
  // Keeps the reader unblocked and the fifo open across server restarts.
  fifo_fd_ = open(fifo_.c_str(), O_RDWR);
  reading_ = true;
  reader_ = std::thread(&PulseServer::read_capture, this);
  if (start_now) start();
}

PulseServer::~PulseServer() {
  if (pid_ > 0) {
    resume();
    stop();
  }
  reading_ = false;
  reader_.join();
  close(fifo_fd_);
  std::system(("rm -rf '" + dir_ + "'").c_str());
}

void PulseServer::start() {
  const std::string socket_path = dir_ + "/native";
  unlink(socket_path.c_str());
  const std::string native = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_path;
  const std::string sink = "module-pipe-sink file=" + fifo_ +
                           " format=float32le rate=44100 channels=1 use_system_clock_for_timing=yes sink_name=capture";
  const std::string log = dir_ + "/pulseaudio.log";
  pid_ = fork();
  if (pid_ == 0) {
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(log_fd, STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
           "--disallow-module-loading", "--log-target=stderr", "--log-level=error",
           // The sink first: once the socket answers, its thread is there to be made real-time.
           "-L", sink.c_str(), "-L", native.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    if (socket_answers(socket_path)) {
      make_realtime(pid_);
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the private PulseAudio server did not start; see " + log);
}

void PulseServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void PulseServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void PulseServer::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PulseServer::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void PulseServer::read_capture() {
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
    std::lock_guard lock(capture_mutex_);
    const std::size_t old = capture_.size();
    capture_.resize(old + whole);
    std::memcpy(capture_.data() + old, pending.data(), whole * sizeof(float));
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(whole * sizeof(float)));
    captured_total_ += whole;
  }
}

std::vector<float> PulseServer::take_capture() {
  std::lock_guard lock(capture_mutex_);
  return std::exchange(capture_, {});
}

void PulseServer::capture_for(double seconds) {
  std::uint64_t target;
  {
    std::lock_guard lock(capture_mutex_);
    target = captured_total_ + static_cast<std::uint64_t>(seconds * 44100);
  }
  // The sink is paced by the clock, so this takes about `seconds`; give up well after.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * 3 + 2);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(capture_mutex_);
      if (captured_total_ >= target) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Heard heard(const std::vector<float>& capture) {
  constexpr std::size_t INSERTED = 32;
  Heard result;
  std::size_t first = 0, last = capture.size();
  while (first < capture.size() && capture[first] == 0.0f) ++first;
  while (last > first && capture[last - 1] == 0.0f) --last;
  if (first == capture.size()) return result;
  result.begin = first > 0 ? first - 1 : 0;
  if (first > 0) result.samples.push_back(0.0f);
  for (std::size_t i = first; i < last;) {
    std::size_t zeros = 0;
    while (i + zeros < last && capture[i + zeros] == 0.0f) ++zeros;
    if (zeros >= INSERTED)
      ++result.inserted_gaps;
    else
      result.samples.insert(result.samples.end(), capture.begin() + long(i), capture.begin() + long(i + zeros));
    if (i + zeros < last) result.samples.push_back(capture[i + zeros]);  // the next sound after them
    i += zeros + 1;
  }
  return result;
}

double estimate_frequency(const float* samples, std::size_t count, double rate) {
  // Linear interpolation of the first and last upward zero crossings.
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t i = 1; i < count; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      const double at = (i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return (crossings - 1) * rate / (last - first);
}

}  // namespace support
