#include "bench/reference.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace bench {

namespace {

// Starting PortAudio probes every ALSA device, which a busy server answers slowly; a note's
// answer comes within a second (see reference_main.cpp), the rest at once.
constexpr int START_TIMEOUT_MS = 20000;
constexpr int PLAY_TIMEOUT_MS = 5000;

// What an answer that is not the one expected says went wrong.
std::string why_not(const std::string& answer) {
  return answer.rfind("error ", 0) == 0 ? answer.substr(6) : "the reference process said: " + answer;
}

}  // namespace

Reference::Reference(const std::string& program, bool with_note, bool in_graph) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    fail("no socket for the reference process");
    return;
  }
  const char* argv[] = {program.c_str(), in_graph ? "graph" : nullptr, nullptr};
  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec: the other threads' locks stay held in this copy.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(ends[1], STDIN_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    // Without our other descriptors: a copy of a sound-server connection kept open here would
    // keep a closed stream's node alive in the server's graph.
    close_range(3, ~0U, 0);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  close(ends[1]);
  socket_ = ends[0];
  if (pid_ < 0) {
    fail("cannot fork the reference process");
    return;
  }
  const std::string ready = answer(START_TIMEOUT_MS);
  if (!error_.empty()) return;
  if (ready != "ready") {
    fail(why_not(ready));
    return;
  }
  if (with_note || !ask("open")) return;
  if (const std::string opened = answer(START_TIMEOUT_MS); error_.empty() && opened != "opened")
    fail(why_not(opened));
}

Reference::~Reference() {
  if (socket_ >= 0) close(socket_);  // its end of input: it closes its stream and ends
  if (pid_ <= 0) return;
  for (int i = 0; i < 300; ++i) {  // 3 s: a stalled server can hold Pa_CloseStream
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

void Reference::play() { ask("play"); }

Reference::Played Reference::played() {
  const std::string line = answer(PLAY_TIMEOUT_MS);
  Played played;
  long long asked = 0, started = 0;
  if (std::sscanf(line.c_str(), "played %lld %lld", &asked, &started) == 2) {
    played.asked_ns = asked;
    played.started_ns = started;
  } else if (error_.empty()) {
    fail(why_not(line));
  }
  return played;
}

std::uint64_t Reference::underflows() {
  unsigned long long count = 0;
  if (ask("underflows") && std::sscanf(answer(PLAY_TIMEOUT_MS).c_str(), "underflows %llu", &count) != 1)
    count = 0;
  return count;
}

bool Reference::ask(const char* request) {
  if (!error_.empty()) return false;
  const std::string line = std::string(request) + '\n';
  // MSG_NOSIGNAL: a child that died is an error line here, not SIGPIPE for the benchmark.
  if (send(socket_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    fail("the reference process is gone");
    return false;
  }
  return true;
}

std::string Reference::answer(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (const std::size_t end = received_.find('\n'); end != std::string::npos) {
      std::string line = received_.substr(0, end);
      received_.erase(0, end + 1);
      return line;
    }
    if (!error_.empty()) return {};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{socket_, POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&readable, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      fail("the reference process does not answer");
      return {};
    }
    char buffer[256];
    const ssize_t got = read(socket_, buffer, sizeof buffer);
    if (got <= 0) {
      fail("the reference process ended");
      return {};
    }
    received_.append(buffer, static_cast<std::size_t>(got));
  }
}

void Reference::fail(const std::string& why) {
  if (error_.empty()) error_ = why;  // the first failure explains the rest
}

}  // namespace bench
