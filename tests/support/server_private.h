// What the private sound servers share: their folder and environment, and how their processes
// are started and given priority. Only for the servers' own implementations.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/sound_server.h"

namespace support::server_private {

// A fresh folder /tmp/keldravon-<kind>-XXXXXX (mode 700) made this process's HOME,
// XDG_RUNTIME_DIR and XDG_CONFIG_HOME, so that neither the server nor any client finds the
// user's own configuration or server.
std::string make_home(const std::string& kind);

// Makes ALSA's default device, for this process and its children, the plugin of type `type`
// (found in `plugin_dir` if given, else where ALSA looks by itself), through HOME/.asoundrc.
void route_alsa_default(const std::string& home, const std::string& type, const std::string& plugin_dir = "");

bool socket_answers(const std::string& path);

// Starts `argv` with its output appended to `log`; returns its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log);

// What rtkit does for a desktop's sound server: real-time priority for every thread of `pid`.
// A server started as root drops its capabilities, so it cannot take this itself here; without
// it, a busy machine starves the sink and notes get gaps of silence.
void make_realtime(pid_t pid);

// SIGKILL or SIGTERM, then waits; sets `pid` to -1.
void end_process(pid_t& pid, int signal);

// Runs a server's `start` from its constructor. If that throws, no destructor runs, so `stop`
// ends what the constructor had started (a joinable thread among it) before the throw goes on.
inline void start_or_stop(const std::function<void()>& start, const std::function<void()>& stop) {
  try {
    start();
  } catch (...) {
    stop();
    throw;
  }
}

// Whether `pid` is gone; once it has exited, it is waited for and `pid` set to -1.
inline bool has_ended(pid_t& pid) {
  if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
  return pid <= 0;
}

// A server that could not be set up, in one line: `what` happened, with the first line of the
// server's `log`, which holds only its warnings and errors, so the first says what went wrong.
inline std::string failure(const std::string& what, const std::string& log) {
  std::ifstream in(log);
  std::string first;
  std::getline(in, first);
  return what + (first.empty() ? "" : "; its log begins: " + first) + " (" + log + ")";
}

bool on_path(const std::string& program);
std::string why_pipewire_unavailable();

std::unique_ptr<SoundServer> make_pulse(bool start_now, Sink sink);
std::unique_ptr<SoundServer> make_pipewire(bool start_now, Sink sink, bool headphones);

}  // namespace support::server_private
